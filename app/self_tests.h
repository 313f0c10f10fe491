#pragma once

// The known-answer tests of "--internal-tests": hashes, plot-key derivation,
// share difficulty, AES-GCM, RSA, Ed25519 and the payout-address codec.
// Returns 0 when all pass and 1 when one of them raised an error; a wrong
// answer writes "runtime assertion" to standard error and aborts.
// `break_first_answer` spoils the first stored answer, so tests can watch a
// failure.
int run_self_tests(bool break_first_answer = false);
