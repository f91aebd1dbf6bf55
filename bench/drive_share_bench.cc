// The drive share's throughput over loopback: GET and PUT of a large file through serve_drive_share,
// against two baselines: the same number of bytes through bare SecureStream records, and a plain
// local copy of the file (read, write, fsync). Server-side COPY of a tree of small files and of a
// project tree, and a MOVE of the small files onto another file system, each beside `cp -r` (and
// `mv`) and `sync` of the same tree on the same file systems. And many small PUTs from eight clients at once,
// served with the process's own rights or, as root, with a user's (the service's folder as an
// install makes it), with the size of the temporaries' journal at the end.
// The serving side runs in a process of its own (this program started with --serve), so its peak
// resident memory can be read: the counter server_peak_MiB is its VmHWM after the run and must not
// grow with the file's size.
//
//   build/bench/drive_share_bench [--benchmark_filter=...]
//
// The files live in a temporary folder that is removed at the end; about 4 GiB of free space are
// needed. The other file system is an ext4 image of its own mounted there (root only; elsewhere the
// move across file systems is skipped).
#include <fcntl.h>
#include <pwd.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <benchmark/benchmark.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <thread>
#include <vector>

#include "core/unicode.h"
#include "drive/drive_share.h"
#include "engine/secure_channel.h"
#include "engine/tcp_stream.h"
#include "platform/fs_identity.h"
#include "platform/process.h"

namespace {

namespace fs = std::filesystem;

constexpr std::string_view kKey = "bench-owner-key";
constexpr std::size_t kPiece = 256 * 1024;
constexpr int kRepetitions = 5;

std::span<const std::uint8_t> bytes_of(std::string_view text) {
  return {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()};
}

// The data folders of the serving process `pid` (the temporaries' journal among them), as a host
// has; never the machine's.
fs::path server_data(const fs::path& root, pid_t pid) { return root.parent_path() / ("server-" + std::to_string(pid)); }

// The serving side: one serve_drive_share per accepted connection, on a thread of its own as the
// host network does, with the folder `root` shared as "Bench", the folder "other" beside it as
// "Other", and this process's own file rights, or those of the account `user` when one is named
// (root serving the user on the screen). Then the service's folder is made as an install makes it:
// root's, sticky, 03770, with the user's own group in the access group's place (the user on the
// screen is a member).
int serve(const fs::path& root, const std::string& user) {
  const fs::path data = server_data(root, ::getpid());
  for (const char* name : {"ProgramData", "APPDATA", "LOCALAPPDATA"})
    ::setenv(name, (data / name).c_str(), 1);
  std::optional<platform::FsIdentity> serving;
  if (!user.empty()) {
    auto identity = platform::user_fs_identity(user, 0);
    if (!identity) return 1;
    serving = *identity;
    const fs::path service = data / "ProgramData" / "Quillmere";
    fs::create_directories(service);
    if (::chown(service.c_str(), 0, serving->gid) != 0 || ::chmod(service.c_str(), 03770) != 0) return 1;
  }
  auto listener = engine::TcpListener::bind("127.0.0.1", 0);
  if (!listener) return 1;
  std::printf("%u\n", listener->port());
  std::fflush(stdout);
  drive::DriveShareOptions options;
  options.load_config = [root] {
    settings::Config config;
    config.owner_key = std::string(kKey);
    config.drive_shares = {{"Bench", root.string(), false}, {"Other", (root.parent_path() / "other").string(), false}};
    return config;
  };
  options.refusal_log = [](std::string_view line) { std::fprintf(stderr, "%.*s\n", int(line.size()), line.data()); };
  options.webdav.log = options.refusal_log;
  options.identity = [serving] { return core::Result<std::optional<platform::FsIdentity>>(serving); };
  for (;;) {
    auto socket = listener->accept();
    if (!socket) continue;
    std::thread([&options](std::unique_ptr<engine::Stream> s) { drive::serve_drive_share(std::move(s), options); },
                std::move(*socket))
        .detach();
  }
}

// This program started with --serve on `root`, as `user` when one is named.
class ServerProcess {
 public:
  explicit ServerProcess(const fs::path& root, const std::string& user = "") : root_(root) {
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) != 0) return;
    platform::SpawnOptions options;
    options.stdout_fd = fds[1];
    options.die_with_parent = true;
    std::vector<std::string> args = {"--serve", root.string()};
    if (!user.empty()) args.push_back(user);
    auto pid = platform::spawn_process("/proc/self/exe", args, options);
    ::close(fds[1]);
    char text[16] = {};
    std::size_t got = 0;
    while (got < sizeof text - 1) {
      const ssize_t n = ::read(fds[0], text + got, 1);
      if (n != 1 || text[got] == '\n') break;
      ++got;
    }
    ::close(fds[0]);
    if (pid) pid_ = *pid;
    port_ = static_cast<std::uint16_t>(std::atoi(text));
  }
  ~ServerProcess() {
    if (pid_ <= 0) return;
    ::kill(pid_, SIGTERM);
    (void)platform::wait_process(pid_);
  }
  std::uint16_t port() const { return port_; }
  // Its peak resident memory so far (VmHWM), in MiB.
  double peak_mib() const {
    std::ifstream status("/proc/" + std::to_string(pid_) + "/status");
    for (std::string line; std::getline(status, line);)
      if (line.starts_with("VmHWM:")) return static_cast<double>(std::strtol(line.c_str() + 6, nullptr, 10)) / 1024;
    return 0;
  }
  // The size of its temporaries' journal now, in KiB.
  double journal_kib() const {
    std::error_code error;
    const auto size = fs::file_size(server_data(root_, pid_) / "ProgramData" / "Quillmere" / "drive-temps.journal", error);
    return error ? 0 : static_cast<double>(size) / 1024;
  }

 private:
  fs::path root_;
  pid_t pid_ = -1;
  std::uint16_t port_ = 0;
};

// The benchmark's folder: the shared folder "Bench" with one file of each size, and "other" (the
// share "Other"), removed at exit.
struct Files {
  fs::path root = fs::temp_directory_path() / ("qm-drive-share-bench-" + std::to_string(::getpid()));
  fs::path share = root / "share";
  fs::path other = root / "other";
  bool other_mounted = false;
  Files() {
    fs::create_directories(share);
    fs::create_directories(other);
  }
  ~Files() {
    if (other_mounted) (void)std::system(("umount '" + other.string() + "'").c_str());
    fs::remove_all(root);
  }
  // share/file-<MiB>, written once.
  fs::path source(std::size_t mib) {
    const fs::path path = share / ("file-" + std::to_string(mib));
    if (!fs::exists(path)) {
      std::vector<char> piece(kPiece);
      for (std::size_t i = 0; i < piece.size(); ++i) piece[i] = static_cast<char>(i * 131 + i / 7);
      std::ofstream out(path, std::ios::binary);
      for (std::size_t left = mib << 20; left > 0; left -= std::min(left, piece.size()))
        out.write(piece.data(), static_cast<std::streamsize>(std::min(left, piece.size())));
    }
    return path;
  }
};

Files& files() {
  static Files f;
  return f;
}

// One server process per benchmark and size, so that each one's peak memory is its own; serving as
// `user` when one is named.
ServerProcess& server_for(const std::string& name, const std::string& user = "") {
  static std::map<std::string, std::unique_ptr<ServerProcess>> servers;
  auto& server = servers[name];
  if (!server) server = std::make_unique<ServerProcess>(files().share, user);
  return *server;
}

// A drive-share connection as the account's other computer opens it.
std::optional<engine::SecureStream> open_share(std::uint16_t port) {
  auto socket = engine::tcp_connect("127.0.0.1", port, std::chrono::seconds(20));
  if (!socket) return std::nullopt;
  if (!(*socket)->write_all(bytes_of("QMRV")).ok()) return std::nullopt;
  auto keys = engine::viewer_handshake(**socket, kKey);
  if (!keys) return std::nullopt;
  if (!engine::write_record(keys->viewer_to_host, **socket, bytes_of(drive::kDriveSharePurpose)).ok())
    return std::nullopt;
  (void)(*socket)->set_no_delay();
  return engine::SecureStream(std::move(*socket), std::move(keys->viewer_to_host), std::move(keys->host_to_viewer));
}

// The status and Content-Length of the next answer's head; the body stays unread.
struct Head {
  int status = 0;
  std::uint64_t length = 0;
};
std::optional<Head> read_head(engine::SecureStream& stream) {
  std::string head;
  std::uint8_t c;
  while (!head.ends_with("\r\n\r\n")) {
    auto n = stream.read(std::span(&c, 1));
    if (!n || *n == 0) return std::nullopt;
    head += static_cast<char>(c);
  }
  Head h;
  h.status = std::atoi(head.c_str() + 9);
  const auto at = core::ascii_lower(head).find("\r\ncontent-length:");
  if (at != std::string::npos) h.length = std::strtoull(head.c_str() + at + 17, nullptr, 10);
  return h;
}

// Reads and drops a body of `length` bytes.
bool skip_body(engine::SecureStream& stream, std::uint64_t length) {
  std::uint8_t buffer[4096];
  while (length > 0) {
    auto n = stream.read(std::span(buffer, static_cast<std::size_t>(std::min<std::uint64_t>(length, sizeof buffer))));
    if (!n || *n == 0) return false;
    length -= *n;
  }
  return true;
}

// One request without a body on a connection of its own; the answer's status.
int request_status(std::uint16_t port, const std::string& request) {
  auto stream = open_share(port);
  if (!stream) return 0;
  if (!stream->write(bytes_of(request + "Connection: close\r\n\r\n")).ok() || !stream->flush().ok()) return 0;
  auto head = read_head(*stream);
  return head ? head->status : 0;
}

void BM_DriveShareGet(benchmark::State& state) {
  const std::size_t mib = static_cast<std::size_t>(state.range(0));
  const std::string name = files().source(mib).filename().string();
  ServerProcess& server = server_for(std::string(__func__) + "/" + std::to_string(mib));
  std::vector<std::uint8_t> piece(kPiece);
  for (auto _ : state) {
    auto stream = open_share(server.port());
    if (!stream) return state.SkipWithError("no connection");
    if (!stream->write(bytes_of("GET /Bench/" + name + " HTTP/1.1\r\nConnection: close\r\n\r\n")).ok() ||
        !stream->flush().ok())
      return state.SkipWithError("request not sent");
    auto head = read_head(*stream);
    if (!head || head->status != 200 || head->length != mib << 20) return state.SkipWithError("bad answer");
    std::uint64_t got = 0;
    for (;;) {
      auto n = stream->read(piece);
      if (!n || *n == 0) break;
      got += *n;
    }
    if (got != head->length) return state.SkipWithError("body cut short");
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * (mib << 20)));
  state.counters["server_peak_MiB"] = server.peak_mib();
}

void BM_DriveSharePut(benchmark::State& state) {
  const std::size_t mib = static_cast<std::size_t>(state.range(0));
  ServerProcess& server = server_for(std::string(__func__) + "/" + std::to_string(mib));
  std::vector<std::uint8_t> piece(kPiece);
  for (std::size_t i = 0; i < piece.size(); ++i) piece[i] = static_cast<std::uint8_t>(i * 31 + i / 5);
  const std::uint64_t size = std::uint64_t{mib} << 20;
  for (auto _ : state) {
    auto stream = open_share(server.port());
    if (!stream) return state.SkipWithError("no connection");
    const std::string head = "PUT /Bench/up-" + std::to_string(mib) + " HTTP/1.1\r\nConnection: close\r\nContent-Length: " +
                             std::to_string(size) + "\r\n\r\n";
    if (!stream->write(bytes_of(head)).ok()) return state.SkipWithError("request not sent");
    for (std::uint64_t left = size; left > 0;) {
      const std::size_t n = static_cast<std::size_t>(std::min<std::uint64_t>(left, piece.size()));
      if (!stream->write(std::span(piece.data(), n)).ok()) return state.SkipWithError("body not sent");
      left -= n;
    }
    if (!stream->flush().ok()) return state.SkipWithError("body not sent");
    auto answer = read_head(*stream);
    if (!answer || (answer->status != 201 && answer->status != 204)) return state.SkipWithError("bad answer");
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * size));
  state.counters["server_peak_MiB"] = server.peak_mib();
}

// share/folder-<n>: a folder of n empty files, made once.
std::string big_folder(std::size_t entries) {
  const std::string name = "folder-" + std::to_string(entries);
  const fs::path dir = files().share / name;
  if (!fs::exists(dir)) {
    fs::create_directories(dir);
    char file[32];
    for (std::size_t i = 0; i < entries; ++i) {
      std::snprintf(file, sizeof file, "entry-%07zu.txt", i);
      const int fd = ::open((dir / file).c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0644);
      if (fd >= 0) ::close(fd);
    }
  }
  return name;
}

// PROPFIND of one large folder: the document goes out entry by entry, so the server's peak memory
// grows with the entry list only (tens of bytes a name), never with the whole document (about 400
// bytes an entry, and a second copy of it before).
void BM_DriveSharePropfind(benchmark::State& state) {
  const std::size_t entries = static_cast<std::size_t>(state.range(0));
  const std::string name = big_folder(entries);
  ServerProcess& server = server_for(std::string(__func__) + "/" + std::to_string(entries));
  std::vector<std::uint8_t> piece(kPiece);
  std::uint64_t document = 0;
  for (auto _ : state) {
    auto stream = open_share(server.port());
    if (!stream) return state.SkipWithError("no connection");
    if (!stream->write(bytes_of("PROPFIND /Bench/" + name + " HTTP/1.1\r\nDepth: 1\r\nConnection: close\r\n\r\n")).ok() ||
        !stream->flush().ok())
      return state.SkipWithError("request not sent");
    auto head = read_head(*stream);
    if (!head || head->status != 207) return state.SkipWithError("bad answer");
    std::uint64_t got = 0;
    for (;;) {
      auto n = stream->read(piece);
      if (!n || *n == 0) break;
      got += *n;
    }
    if (got != head->length) return state.SkipWithError("body cut short");
    document = got;
  }
  state.counters["entries"] = static_cast<double>(entries);
  state.counters["document_MiB"] = static_cast<double>(document) / (1 << 20);
  state.counters["server_peak_MiB"] = server.peak_mib();
}
BENCHMARK(BM_DriveSharePropfind)->Arg(20'000)->Arg(200'000)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(1)->Repetitions(3);

// The same bytes through bare SecureStream records over loopback: one side writes, the other reads.
void BM_BareSecureStream(benchmark::State& state) {
  const std::uint64_t size = static_cast<std::uint64_t>(state.range(0)) << 20;
  engine::CipherKey key{};
  for (std::size_t i = 0; i < key.size(); ++i) key[i] = static_cast<std::uint8_t>(i * 7 + 1);
  std::vector<std::uint8_t> piece(kPiece, 0x5A);
  for (auto _ : state) {
    auto listener = engine::TcpListener::bind("127.0.0.1", 0);
    if (!listener) return state.SkipWithError("no listener");
    std::uint64_t got = 0;
    std::thread reader([&] {
      auto socket = listener->accept();
      if (!socket) return;
      engine::SecureStream in(std::move(*socket), engine::CipherState(), engine::CipherState(key));
      std::vector<std::uint8_t> buffer(kPiece);
      for (;;) {
        auto n = in.read(buffer);
        if (!n || *n == 0) return;
        got += *n;
      }
    });
    auto socket = engine::tcp_connect("127.0.0.1", listener->port(), std::chrono::seconds(20));
    if (!socket) {
      reader.join();
      return state.SkipWithError("no connection");
    }
    (void)(*socket)->set_no_delay();
    {
      engine::SecureStream out(std::move(*socket), engine::CipherState(key), engine::CipherState());
      for (std::uint64_t left = size; left > 0;) {
        const std::size_t n = static_cast<std::size_t>(std::min<std::uint64_t>(left, piece.size()));
        if (!out.write(std::span(piece.data(), n)).ok()) break;
        left -= n;
      }
      (void)out.flush();
    }  // closes the connection: the reader sees the end
    reader.join();
    if (got != size) return state.SkipWithError("bytes lost");
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * size));
}

// A plain local copy of the file: read, write, fsync.
void BM_LocalCopy(benchmark::State& state) {
  const std::size_t mib = static_cast<std::size_t>(state.range(0));
  const fs::path source = files().source(mib);
  const fs::path target = files().root / ("copy-" + std::to_string(mib));
  std::vector<char> piece(kPiece);
  for (auto _ : state) {
    const int in = ::open(source.c_str(), O_RDONLY | O_CLOEXEC);
    const int out = ::open(target.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    bool ok = in >= 0 && out >= 0;
    for (ssize_t n; ok && (n = ::read(in, piece.data(), piece.size())) > 0;)
      ok = ::write(out, piece.data(), static_cast<std::size_t>(n)) == n;
    ok = ok && ::fsync(out) == 0;
    if (in >= 0) ::close(in);
    if (out >= 0) ::close(out);
    if (!ok) return state.SkipWithError("copy failed");
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * (mib << 20)));
}

// A tree made once in the share, with the number of its files.
struct Tree {
  fs::path path;
  std::size_t files = 0;
};

// share/tree: 2,951 files of 0 to 140 KiB (about 210 MB) in 30 folders, as a project tree a user
// copies on the server.
const Tree& project_tree() {
  static const Tree tree = [] {
    const fs::path dir = files().share / "tree";
    constexpr std::size_t kFiles = 2951;
    std::vector<char> bytes(140 * 1024);
    for (std::size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<char>(i * 131 + i / 7);
    for (std::size_t i = 0; i < kFiles; ++i) {
      const fs::path folder = dir / ("folder-" + std::to_string(i % 30));
      fs::create_directories(folder);
      std::ofstream out(folder / ("file-" + std::to_string(i) + ".bin"), std::ios::binary);
      out.write(bytes.data(), static_cast<std::streamsize>((i * 7919) % bytes.size()));
    }
    return Tree{dir, kFiles};
  }();
  return tree;
}

// share/small: 10,000 files of 4 KiB in 100 folders.
const Tree& small_files() {
  static const Tree tree = [] {
    const fs::path dir = files().share / "small";
    constexpr std::size_t kFiles = 10'000;
    std::vector<char> bytes(4096);
    for (std::size_t i = 0; i < kFiles; ++i) {
      const fs::path folder = dir / ("folder-" + std::to_string(i % 100));
      if (i < 100) fs::create_directories(folder);
      for (std::size_t b = 0; b < bytes.size(); ++b) bytes[b] = static_cast<char>(i + b * 31);
      std::ofstream(folder / ("file-" + std::to_string(i) + ".txt"), std::ios::binary)
          .write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
    }
    return Tree{dir, kFiles};
  }();
  return tree;
}

// The folder "other" made a file system of its own: an ext4 image mounted there. False where it
// cannot be (not root, no loop device).
bool other_file_system() {
  static const bool mounted = [] {
    const fs::path image = files().root / "other.img";
    const std::string commands = "truncate -s 2G '" + image.string() + "' && mkfs.ext4 -q -F '" + image.string() +
                                 "' && mount -o loop '" + image.string() + "' '" + files().other.string() + "'";
    files().other_mounted = ::geteuid() == 0 && std::system((commands + " 2>/dev/null").c_str()) == 0;
    return files().other_mounted;
  }();
  return mounted;
}

// A server-side COPY of a tree (Depth: infinity), answered once the copy is whole and on disk.
void BM_DriveShareCopy(benchmark::State& state, const Tree& (*tree)()) {
  const Tree& source = tree();
  const std::string name = source.path.filename().string();
  ServerProcess& server = server_for(std::string(__func__) + "/" + name);
  int n = 0;
  for (auto _ : state) {
    const std::string target = name + "-copy-" + std::to_string(n++);
    if (request_status(server.port(), "COPY /Bench/" + name + " HTTP/1.1\r\nDestination: /Bench/" + target + "\r\n") != 201)
      return state.SkipWithError("bad answer");
    state.PauseTiming();
    fs::remove_all(files().share / target);
    state.ResumeTiming();
  }
  state.counters["files"] = static_cast<double>(source.files);
}
BENCHMARK_CAPTURE(BM_DriveShareCopy, tree, project_tree)
    ->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(1)->Repetitions(kRepetitions);
BENCHMARK_CAPTURE(BM_DriveShareCopy, small_files, small_files)
    ->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(1)->Repetitions(kRepetitions);

// A MOVE of the small files onto the other file system (a copy, then the source's removal),
// answered once the copy is whole and on disk. The source is made again between runs.
void BM_DriveShareMoveAcross(benchmark::State& state) {
  const Tree& source = small_files();
  if (!other_file_system()) return state.SkipWithError("no file system of its own for \"other\" (needs root)");
  ServerProcess& server = server_for(__func__);
  const fs::path moving = files().share / "small-moving";
  for (auto _ : state) {
    state.PauseTiming();
    fs::remove_all(files().other / "small-moving");
    fs::copy(source.path, moving, fs::copy_options::recursive);
    std::system("sync");
    state.ResumeTiming();
    if (request_status(server.port(), "MOVE /Bench/small-moving HTTP/1.1\r\nDestination: /Other/small-moving\r\n") != 201)
      return state.SkipWithError("bad answer");
  }
  state.counters["files"] = static_cast<double>(source.files);
}
BENCHMARK(BM_DriveShareMoveAcross)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(1)->Repetitions(kRepetitions);

// The same trees copied by `cp -r`, followed by `sync -f` on the copy, which flushes it to disk as
// the COPY does (without: the copy alone); onto the other file system for `across`.
void BM_Cp(benchmark::State& state, const Tree& (*tree)(), bool across) {
  const Tree& source = tree();
  if (across && !other_file_system()) return state.SkipWithError("no file system of its own for \"other\" (needs root)");
  const fs::path target = (across ? files().other : files().root) / "cp-copy";
  const std::string flush = state.range(0) ? " && sync -f '" + target.string() + "'" : "";
  for (auto _ : state) {
    if (std::system(("cp -r '" + source.path.string() + "' '" + target.string() + "'" + flush).c_str()) != 0)
      return state.SkipWithError("cp failed");
    state.PauseTiming();
    fs::remove_all(target);
    std::system("sync");
    state.ResumeTiming();
  }
  state.counters["files"] = static_cast<double>(source.files);
}
BENCHMARK_CAPTURE(BM_Cp, tree, project_tree, false)
    ->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(1)->Repetitions(kRepetitions);
BENCHMARK_CAPTURE(BM_Cp, small_files, small_files, false)
    ->Arg(1)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(1)->Repetitions(kRepetitions);
BENCHMARK_CAPTURE(BM_Cp, small_files_across, small_files, true)
    ->Arg(1)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(1)->Repetitions(kRepetitions);

// The small files moved onto the other file system by `mv` (a copy, then the source's removal),
// followed by `sync -f` on the copy: the MOVE's own work.
void BM_MvAcross(benchmark::State& state) {
  const Tree& source = small_files();
  if (!other_file_system()) return state.SkipWithError("no file system of its own for \"other\" (needs root)");
  const fs::path moving = files().root / "mv-moving", target = files().other / "mv-moved";
  for (auto _ : state) {
    state.PauseTiming();
    fs::remove_all(target);
    fs::copy(source.path, moving, fs::copy_options::recursive);
    std::system("sync");
    state.ResumeTiming();
    if (std::system(("mv '" + moving.string() + "' '" + target.string() + "' && sync -f '" + target.string() + "'").c_str()) != 0)
      return state.SkipWithError("mv failed");
  }
  state.counters["files"] = static_cast<double>(source.files);
}
BENCHMARK(BM_MvAcross)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(1)->Repetitions(kRepetitions);

// 1,000 PUTs of 4 KiB from eight clients at once, each on its keep-alive connection, into files of
// their own (new on the first run, replaced on the later ones): into the share's own file system
// (first argument 0) or into the other one (1, an ext4 image with its journal); served with the
// server's own rights (second argument 0) or by root with the rights of the account "nobody" (1).
// journal_KiB: the temporaries' journal's size after the last run.
void BM_DriveSharePutSmallFromEightClients(benchmark::State& state) {
  constexpr int kClients = 8, kPutsEach = 125;
  const bool other = state.range(0) != 0, as_user = state.range(1) != 0;
  if (other && !other_file_system()) return state.SkipWithError("no file system of its own for \"other\" (needs root)");
  if (as_user && ::geteuid() != 0) return state.SkipWithError("serving another user needs root");
  const std::string variant = std::string(other ? "/other" : "") + (as_user ? "/as-user" : "");
  ServerProcess& server = server_for(std::string(__func__) + variant, as_user ? "nobody" : "");
  const std::string puts = as_user ? "puts-as-user" : "puts";
  const fs::path local = (other ? files().other : files().share) / puts;
  fs::create_directories(local);
  if (as_user) {
    const passwd* nobody = ::getpwnam("nobody");
    if (!nobody || ::chown(local.c_str(), nobody->pw_uid, nobody->pw_gid) != 0) return state.SkipWithError("no account nobody");
  }
  const std::string folder = (other ? "/Other/" : "/Bench/") + puts + "/";
  const std::string body(4096, 'p');
  for (auto _ : state) {
    std::atomic<int> failed{0};
    std::vector<std::thread> clients;
    for (int c = 0; c < kClients; ++c)
      clients.emplace_back([&, c] {
        auto stream = open_share(server.port());
        if (!stream) return void(++failed);
        for (int i = 0; i < kPutsEach; ++i) {
          const std::string request = "PUT " + folder + std::to_string(c) + "-" + std::to_string(i) +
                                      " HTTP/1.1\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
          if (!stream->write(bytes_of(request)).ok() || !stream->flush().ok()) return void(++failed);
          auto head = read_head(*stream);
          if (!head || (head->status != 201 && head->status != 204) || !skip_body(*stream, head->length))
            return void(++failed);
        }
      });
    for (auto& client : clients) client.join();
    if (failed != 0) return state.SkipWithError("a PUT failed");
  }
  state.counters["puts"] = kClients * kPutsEach;
  state.counters["journal_KiB"] = server.journal_kib();
}
BENCHMARK(BM_DriveSharePutSmallFromEightClients)
    ->Args({0, 0})->Args({1, 0})->Args({0, 1})->Args({1, 1})
    ->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(1)->Repetitions(kRepetitions);

// Sizes in MiB: 256 and 1024, each run once per repetition, timed by the wall clock (the work is
// in other threads and processes).
#define SIZES(b)                                                                                       \
  BENCHMARK(b)->Arg(256)->Arg(1024)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(1)->Repetitions( \
      kRepetitions)
SIZES(BM_DriveShareGet);
SIZES(BM_DriveSharePut);
SIZES(BM_BareSecureStream);
SIZES(BM_LocalCopy);

}  // namespace

int main(int argc, char** argv) {
  ::signal(SIGPIPE, SIG_IGN);
  if ((argc == 3 || argc == 4) && std::string_view(argv[1]) == "--serve") return serve(argv[2], argc == 4 ? argv[3] : "");
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
