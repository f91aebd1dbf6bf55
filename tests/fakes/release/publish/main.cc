// quillmere-publish: writes a release store from a folder of release files, for tests and local
// end-to-end runs.
//
//   quillmere-publish --src DIR --out STORE --seq N --version V --commit HEX40 --key FILE
//                     [--expires +30d|+Ns|EPOCH]
//
// Every file below DIR becomes a release file, cut into gzip chunks of at most 1 MiB; the store
// gets the chunks, the manifest, a bootstrap file and channels/windows-stable.json signed with the
// Ed25519 key (PEM). Serve the store with
//   python3 -m http.server PORT --bind 127.0.0.1 --directory STORE
// and install with QUILLMERE_DIST_BASE=http://127.0.0.1:PORT/ quillmere.exe --dist-sync FOLDER.
// Program files are signed with build/src/tools/quillmere-sign.
#include <cstdio>
#include <string>

#include "fakes/release/publish.h"

namespace {

int usage() {
  std::fprintf(stderr,
               "usage: quillmere-publish --src DIR --out STORE --seq N --version V --commit HEX40 --key FILE\n"
               "                         [--expires +30d|+Ns|EPOCH]\n");
  return 2;
}

bool parse_u64(const std::string& s, std::uint64_t& out) {
  if (s.empty() || s.find_first_not_of("0123456789") != std::string::npos) return false;
  try {
    out = std::stoull(s);
  } catch (...) {
    return false;
  }
  return true;
}

// "+30d" and "+90s" count from now; a bare number is seconds since the epoch.
bool parse_expires(const std::string& s, std::uint64_t& out) {
  if (s.size() > 2 && s[0] == '+' && (s.back() == 'd' || s.back() == 's')) {
    std::uint64_t n = 0;
    if (!parse_u64(s.substr(1, s.size() - 2), n)) return false;
    out = fakes::unix_now() + n * (s.back() == 'd' ? 86400 : 1);
    return true;
  }
  return parse_u64(s, out);
}

}  // namespace

int main(int argc, char** argv) {
  fakes::PublishOptions o;
  bool have[6] = {};
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i];
    if (i + 1 >= argc) return usage();
    std::string v = argv[++i];
    if (a == "--src") o.src = v, have[0] = true;
    else if (a == "--out") o.out = v, have[1] = true;
    else if (a == "--seq" && parse_u64(v, o.seq)) have[2] = true;
    else if (a == "--version") o.version = v, have[3] = true;
    else if (a == "--commit") o.commit = v, have[4] = true;
    else if (a == "--key") o.key = v, have[5] = true;
    else if (a == "--expires" && parse_expires(v, o.expires)) continue;
    else return usage();
  }
  for (bool h : have)
    if (!h) return usage();
  auto published = fakes::publish(o);
  if (!published) {
    std::fprintf(stderr, "quillmere-publish: %s\n", published.error().message.c_str());
    return 1;
  }
  std::printf("published seq %llu, version %s: %zu files, manifest %s\n",
              static_cast<unsigned long long>(published->channel.seq), published->channel.version.c_str(),
              published->manifest.files.size(), published->channel.manifest_path.c_str());
  return 0;
}
