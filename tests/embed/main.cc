// A program that embeds Quillon the way the README shows: one header, one
// library. Exits 0 when a write survives a reopen and a query finds it.
#include <cstdlib>
#include <iostream>

#include "db/engine.h"

int main(int argc, char** argv) {
  if (argc != 2) return 2;
  {
    auto opened = db::NewEngine(argv[1]);
    if (!opened.ok()) {
      std::cerr << opened.status().message() << "\n";
      return 1;
    }
    if (!(*opened)->Set("user:1", "name=Ann;role=admin", 1).ok()) return 1;
    (*opened)->Close();
  }
  auto opened = db::NewEngine(argv[1], {[](db::EngineConfig& c) { c.EnableValueIndex = true; }});
  if (!opened.ok()) return 1;
  auto rows = (*opened)->Query(R"(value like "*admin*" LIMIT 5)");
  if (!rows.ok() || rows->size() != 1 || (*rows)[0].Key != "user:1") return 1;
  std::cout << "embedded ok\n";
  return 0;
}
