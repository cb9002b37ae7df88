// zstd frames of the boot pack, decoded by the `zstddec` package (the reference decoder built for
// WebAssembly). The package is loaded on first use, so pages that never read the boot pack need
// not resolve it.

const FRAME_MAGIC = [0x28, 0xb5, 0x2f, 0xfd];
let decoder;

async function loadDecoder() {
  const { ZSTDDecoder } = await import('zstddec');
  const instance = new ZSTDDecoder();
  await instance.init();
  return instance;
}

/**
 * A function that decodes one zstd frame into exactly `size` bytes and throws otherwise. The output
 * buffer has exactly that size, so a frame that would expand further fails instead of growing it.
 *
 * @returns {Promise<(frame: Uint8Array, size: number, what: string) => Uint8Array>}
 */
export async function frameDecoder() {
  decoder ??= loadDecoder();
  const instance = await decoder;
  return (frame, size, what) => {
    if (!FRAME_MAGIC.every((byte, i) => frame[i] === byte)) throw new Error(`${what}: not a zstd frame`);
    // With size 0 the package would take the size from the frame header instead: an empty
    // resource needs no decoding.
    if (size === 0) return new Uint8Array(0);
    const bytes = instance.decode(frame, size);
    if (bytes.length !== size) throw new Error(`${what}: the zstd frame does not decode to ${size} bytes`);
    return bytes;
  };
}
