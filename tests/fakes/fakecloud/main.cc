// quillmere-fakecloud: the cloud fakes on 127.0.0.1 for runs by hand: an OAuth provider shaped like
// Google's (authorize and token endpoints), Google Drive v3 with its content host on 127.0.0.2, and
// the stand-in product server with its Google token relay and one account; and a Microsoft
// identity (a public client) with the Graph drive, whose content host is on 127.0.0.2 too. Prints the environment
// lines to export (and where the relay lives), then runs until SIGINT or SIGTERM.
//
//   quillmere-fakecloud [--refresh-token-file FILE] [--seed] [--redirect-downloads] [--log]
//
// --refresh-token-file writes a refresh token that the provider takes (0600), for
//   quillmere-drivectl google --refresh-token-file FILE.
// --seed fills both drives with a folder "Docs" holding "hello.txt".
// --redirect-downloads answers file downloads with a redirect to the content host.
// --log prints every request as "HOST METHOD PATH?QUERY STATUS BODY-LENGTH".
#include <fcntl.h>
#include <unistd.h>

#include <csignal>
#include <cstdio>
#include <string>

#include "fakes/cloud/fake_google_drive.h"
#include "fakes/cloud/fake_oauth_server.h"
#include "fakes/cloud/fake_onedrive.h"
#include "fakes/devserver/dev_server.h"
#include "platform/file_util.h"

namespace {

int usage() {
  std::fprintf(stderr, "usage: quillmere-fakecloud [--refresh-token-file FILE] [--seed] [--redirect-downloads] [--log]\n");
  return 2;
}

void print_request(const fakes::LoggedRequest& r) {
  std::printf("%s %s %s%s%s %d %llu\n", r.host.c_str(), r.method.c_str(), r.path.c_str(), r.query.empty() ? "" : "?",
              r.query.c_str(), r.status, static_cast<unsigned long long>(r.body_length));
  std::fflush(stdout);
}

}  // namespace

int main(int argc, char** argv) {
  std::string token_file;
  bool seed = false, redirect = false, log = false;
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i];
    if (a == "--refresh-token-file" && i + 1 < argc) token_file = argv[++i];
    else if (a == "--seed") seed = true;
    else if (a == "--redirect-downloads") redirect = true;
    else if (a == "--log") log = true;
    else return usage();
  }

  sigset_t signals;
  sigemptyset(&signals);
  sigaddset(&signals, SIGINT);
  sigaddset(&signals, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &signals, nullptr);  // before any thread starts

  fakes::FakeOAuthServer oauth;
  fakes::FakeGoogleDriveOptions drive_options;
  drive_options.redirect_downloads = redirect;
  fakes::FakeGoogleDrive drive(oauth, drive_options);
  fakes::FakeOAuthOptions ms_options;
  ms_options.client_secret.clear();  // a public client: a sent secret is refused
  fakes::FakeOAuthServer ms_oauth(ms_options);
  fakes::FakeOneDrive onedrive(ms_oauth);
  fakes::DevServer server({});
  server.set_google_relay({oauth.token_url(), oauth.options().client_id, oauth.options().client_secret});
  const std::string session = server.add_account("user@example.com", "password", "Fake User").session_id;
  if (log) {
    oauth.log().set_observer(print_request);
    drive.log().set_observer(print_request);
    ms_oauth.log().set_observer(print_request);
    onedrive.log().set_observer(print_request);
  }
  if (seed) {
    const std::string docs = drive.add_folder(fakes::FakeGoogleDrive::kRoot, "Docs");
    drive.add_file(docs, "hello.txt", "hello from the fake drive\n");
    onedrive.add_folder("Docs");
    onedrive.add_file("Docs/hello.txt", "hello from the fake OneDrive\n");
  }
  const std::string refresh = oauth.add_refresh_token();
  if (!token_file.empty()) {
    auto written = platform::write_file_atomic(token_file, refresh + "\n", 0600);
    if (!written) {
      std::fprintf(stderr, "%s: %s\n", token_file.c_str(), written.error().message.c_str());
      return 1;
    }
  }

  std::printf("export QUILLVAULT_GOOGLE_AUTH_URL='%s'\n", oauth.authorize_url().c_str());
  std::printf("export QUILLVAULT_GOOGLE_TOKEN_URL='%s'\n", oauth.token_url().c_str());
  std::printf("export QUILLVAULT_GOOGLE_CLIENT_ID='%s'\n", oauth.options().client_id.c_str());
  std::printf("export QUILLVAULT_GOOGLE_API='%s'\n", drive.origin().c_str());
  std::printf("# direct token requests need the client secret (without it the token relay is asked):\n");
  std::printf("#   export QUILLVAULT_GOOGLE_CLIENT_SECRET='%s'\n", oauth.options().client_secret.c_str());
  std::printf("# the token relay: put \"server_url\": \"%s\" and \"session_id\": \"%s\" into config.json\n",
              server.url().c_str(), session.c_str());
  std::printf("# a refresh token: %s\n", refresh.c_str());
  std::printf("export QUILLVAULT_MS_AUTH_URL='%s'\n", ms_oauth.authorize_url().c_str());
  std::printf("export QUILLVAULT_MS_TOKEN_URL='%s'\n", ms_oauth.token_url().c_str());
  std::printf("export QUILLVAULT_MS_CLIENT_ID='%s'\n", ms_oauth.options().client_id.c_str());
  std::printf("export QUILLVAULT_GRAPH_API='%s'\n", onedrive.origin().c_str());
  std::printf("# a Microsoft refresh token: %s\n", ms_oauth.add_refresh_token().c_str());
  std::fflush(stdout);

  int sig = 0;
  sigwait(&signals, &sig);
  server.stop();
  return 0;
}
