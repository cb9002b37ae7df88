// Bounded downloads. A hostile or broken host cannot make the reader hold more than it was
// promised: a body is read chunk by chunk and the download is cancelled as soon as it grows past
// the promised size (or the limit, where no size is known in advance).

/**
 * GETs `url` and returns its body.
 *
 * With `size`, the body must be exactly that many bytes long; with `limit`, at most that many.
 * Rejects with an Error naming the URL on a network failure, an HTTP status other than 2xx, a
 * body longer than allowed or shorter than promised; on an HTTP status the Error's `status` holds it.
 *
 * @param {typeof fetch} fetchFn
 * @param {URL|string} url
 * @param {{ size?: number, limit?: number }} bound
 * @param {RequestInit} [init] passed to `fetchFn`, e.g. `{ cache: 'no-cache' }`
 * @returns {Promise<Uint8Array>}
 */
export async function fetchBytes(fetchFn, url, { size, limit }, init) {
  const where = `GET ${url}`;
  const response = await request(fetchFn, url, init, where);
  if (!response.ok) throw await statusError(response, where);
  return readResponse(response, where, { size, limit });
}

async function request(fetchFn, url, init, where) {
  try {
    return await (init === undefined ? fetchFn(String(url)) : fetchFn(String(url), init));
  } catch (error) {
    throw new Error(`${where}: ${error?.message ?? error}`, { cause: error });
  }
}

async function statusError(response, where) {
  await response.body?.cancel().catch(() => {});
  const error = new Error(`${where}: HTTP ${response.status} ${response.statusText}`.trimEnd());
  error.status = response.status;
  return error;
}

// The body of a response, exactly `size` or at most `limit` bytes long.
async function readResponse(response, where, { size, limit }) {
  const max = size ?? limit;
  const declared = declaredLength(response);
  if (declared !== undefined && declared > max) {
    await response.body?.cancel().catch(() => {});
    throw new Error(`${where}: ${tooLong(declared, size, limit)}`);
  }
  const body = await readBody(response.body, max, where, size, limit);
  if (size !== undefined && body.length !== size) {
    throw new Error(`${where}: body ends after ${body.length} bytes, ${size} promised`);
  }
  return body;
}

/**
 * GETs the bytes `start` to `end` (inclusive) of the file `url` of `fileSize` bytes with one
 * `Range: bytes=start-end` request, and returns them. A host that ignores the range and answers
 * 200 with the whole file is accepted while the file is at most `wholeLimit` bytes long (its
 * bytes are then cut out of the body); a longer one is cancelled. Rejects like fetchBytes on
 * anything else: a status other than 206 or such a 200, a Content-Range naming other bytes, a
 * body longer or shorter than the range.
 *
 * @param {typeof fetch} fetchFn
 * @returns {Promise<{ bytes: Uint8Array, whole: boolean }>} `whole` when the host sent the whole file
 */
export async function fetchRange(fetchFn, url, { start, end, fileSize, wholeLimit }, init = {}) {
  const range = `bytes=${start}-${end}`;
  const where = `GET ${url} (${range})`;
  const response = await request(fetchFn, url, { ...init, headers: { Range: range } }, where);
  if (response.status === 206) {
    const named = response.headers.get('content-range');
    if (named !== null && !named.startsWith(`bytes ${start}-${end}/`)) {
      await response.body?.cancel().catch(() => {});
      throw new Error(`${where}: the host sent ${named}`);
    }
    return { bytes: await readResponse(response, where, { size: end - start + 1 }), whole: false };
  }
  if (response.status !== 200) throw await statusError(response, where);
  if (fileSize > wholeLimit) {
    await response.body?.cancel().catch(() => {});
    const error = new Error(`${where}: the host ignored the range, and the whole file of ${fileSize} bytes is more than the ${wholeLimit} bytes taken whole`);
    error.rangeIgnored = true;
    throw error;
  }
  const whole = await readResponse(response, where, { size: fileSize });
  return { bytes: whole.subarray(start, end + 1), whole: true };
}

// Content-Length, where it counts the body as delivered (no content coding in between).
function declaredLength(response) {
  const text = response.headers.get('content-length');
  if (text === null || response.headers.get('content-encoding')) return undefined;
  const value = Number(text);
  return Number.isSafeInteger(value) ? value : undefined;
}

function tooLong(length, size, limit) {
  return size !== undefined
    ? `body of ${length} bytes is longer than the ${size} bytes promised`
    : `body of ${length} bytes or more is longer than the limit of ${limit} bytes`;
}

async function readBody(stream, max, where, size, limit) {
  if (!stream) return new Uint8Array(0);
  // With a promised size the bytes go straight into their final buffer; otherwise chunks are
  // collected and joined once at the end.
  const target = size !== undefined ? new Uint8Array(size) : undefined;
  const chunks = [];
  let length = 0;
  const reader = stream.getReader();
  try {
    for (;;) {
      const { done, value } = await reader.read();
      if (done) break;
      if (length + value.length > max) {
        await reader.cancel().catch(() => {});
        throw new Error(`${where}: ${tooLong(length + value.length, size, limit)}`);
      }
      if (target) target.set(value, length);
      else chunks.push(value);
      length += value.length;
    }
  } catch (error) {
    if (error?.message?.startsWith(where)) throw error;
    throw new Error(`${where}: reading the body failed: ${error?.message ?? error}`, { cause: error });
  } finally {
    reader.releaseLock();
  }
  return target ? target.subarray(0, length) : join(chunks, length);
}

function join(chunks, length) {
  if (chunks.length === 1) return chunks[0];
  const out = new Uint8Array(length);
  let at = 0;
  for (const chunk of chunks) {
    out.set(chunk, at);
    at += chunk.length;
  }
  return out;
}
