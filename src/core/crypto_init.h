// OpenSSL set up for this process, without its clean-up at exit.
#pragma once

namespace core {

// Sets OpenSSL up once without the clean-up it otherwise runs at exit: detached threads (host
// sessions, the relay poll, the clipboard's owner) may still use it while the process exits, and
// that clean-up frees what they use. Every user of OpenSSL, and of libcurl (which loads it),
// calls this before its first OpenSSL call; later calls cost one check.
void prepare_crypto();

}  // namespace core
