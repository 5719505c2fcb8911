// Writes to a documents store without end and reports each commit on
// standard output, so a test can kill it at any moment and check that the
// reopened store holds every reported row.
//
//   quarn_store_crash_writer <docs.sqlite3> [big]
//
// Lines: "D <n>" a delta committed, "O <batch>" an outbox row, "L <id>" a
// ledger row, "B <n>" a 1 MiB delta about to be written (in big mode, every
// fourth round).
#include <unistd.h>

#include <cstdio>
#include <string>

#include "store/docs_store.h"

namespace {

void report(const std::string& line) {
  const std::string out = line + "\n";
  std::size_t done = 0;
  while (done < out.size()) {
    const auto n = ::write(1, out.data() + done, out.size() - done);
    if (n <= 0) ::_exit(3);
    done += static_cast<std::size_t>(n);
  }
}

}  // namespace

int main(int argc, char** argv) {
  using quarn::store::Bytes;
  if (argc < 2) return 2;
  const bool big = argc > 2 && std::string(argv[2]) == "big";
  auto store = quarn::store::DocsStore::open(argv[1]);
  if (!store) {
    std::fprintf(stderr, "%s\n", store.error().message().c_str());
    return 1;
  }
  auto& s = **store;
  auto token = s.save_snapshot("c", Bytes(64, 7));
  if (!token) return 1;
  report("S");
  for (std::uint64_t i = 1;; ++i) {
    if (big && i % 4 == 0) {
      report("B " + std::to_string(i));
      auto ok = s.append_snapshot_delta("c", *token, Bytes(1 << 20, static_cast<std::uint8_t>(i)), i);
      if (!ok || !*ok) return 1;
      report("D " + std::to_string(i));
      continue;
    }
    auto ok = s.append_snapshot_delta("c", *token, Bytes(300, static_cast<std::uint8_t>(i)), i);
    if (!ok || !*ok) return 1;
    report("D " + std::to_string(i));
    const std::string batch = "b" + std::to_string(i);
    if (!s.enqueue_chat_update("c", batch, Bytes(200, 1))) return 1;
    report("O " + batch);
    const std::string cmd = "k" + std::to_string(i);
    if (!s.mark_processed(cmd)) return 1;
    report("L " + cmd);
  }
}
