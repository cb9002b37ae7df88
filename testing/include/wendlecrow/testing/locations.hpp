// Test support: where the programs and files the tests run or read lie, in this build and this
// checkout. The build writes them into one source file of its own, so that no other compiled file
// depends on the paths (and a clone elsewhere compiles to the same objects).
#pragma once

namespace wendlecrow::testing {

// The packsplit executable of this build.
const char* packsplit_exe();
// The root of the checkout.
const char* source_dir();
// testing/conformance/cases: the conformance cases both bake readers run.
const char* conformance_cases_dir();
// libs/net/tests/sigv4_reference.py: the independent SigV4 signer.
const char* sigv4_reference_script();
// testing/swift/swift_host.py: the launcher of the loopback object store.
const char* swift_host_script();

}  // namespace wendlecrow::testing
