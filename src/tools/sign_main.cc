// quillmere-sign: gives a program file the signer trailer of a release key, as the build does to
// quillmere.exe and the packaging of a release does with the release key.
//
//   quillmere-sign --key PRIVATE.pem [--expect PUBLIC_HEX] PROGRAM
//
// With --expect, a key whose public half is not PUBLIC_HEX (the key the build trusts) is refused:
// a program signed by another key would never take an update.
#include <cstdio>
#include <string>

#include "tools/program_signing.h"

int main(int argc, char** argv) {
  std::string key, expect, program;
  for (int i = 1; i < argc; ++i) {
    const std::string a = argv[i];
    if (a == "--key" && i + 1 < argc) key = argv[++i];
    else if (a == "--expect" && i + 1 < argc) expect = argv[++i];
    else if (program.empty() && !a.starts_with("--")) program = a;
    else program.clear(), key.clear(), i = argc;
  }
  if (key.empty() || program.empty()) {
    std::fprintf(stderr, "usage: quillmere-sign --key PRIVATE.pem [--expect PUBLIC_HEX] PROGRAM\n");
    return 2;
  }
  if (!expect.empty()) {
    auto public_key = tools::public_key_hex(key);
    if (!public_key) {
      std::fprintf(stderr, "quillmere-sign: %s\n", public_key.error().message.c_str());
      return 1;
    }
    if (*public_key != expect) {
      std::fprintf(stderr, "quillmere-sign: %s is not the key the build trusts (%s)\n", key.c_str(), expect.c_str());
      return 1;
    }
  }
  if (auto signed_program = tools::sign_program(program, key); !signed_program) {
    std::fprintf(stderr, "quillmere-sign: %s\n", signed_program.error().message.c_str());
    return 1;
  }
  return 0;
}
