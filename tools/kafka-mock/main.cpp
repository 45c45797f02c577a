// ferrow-kafka-mock: librdkafka's mock Kafka cluster as a process, for process
// tests, the benchmark and the Kafka demo. Prints "bootstrap <list>", then
// reads one command per line from stdin and answers "ok" or "error <reason>":
//
//   create <topic> <partitions>
//   produce <topic> <first seq> <count> <size> [codec]   (default codec lz4)
//   down <broker id> | up <broker id>                    (ids start at 1)
//   rtt <broker id> <ms>
//   quit                                                 (also at end of input)

#include <cstdio>
#include <iostream>
#include <sstream>
#include <string>

#include "mock.h"

int main(int argc, char** argv) {
  int brokers = 3;
  for (int i = 1; i + 1 < argc; ++i) {
    if (std::string(argv[i]) == "--brokers") brokers = std::stoi(argv[i + 1]);
  }
  try {
    ferrow::kafkamock::Cluster mock(brokers);
    std::cout << "bootstrap " << mock.Bootstrap() << std::endl;
    std::string line;
    while (std::getline(std::cin, line)) {
      std::istringstream in(line);
      std::string cmd;
      in >> cmd;
      std::string err;
      if (cmd.empty()) continue;
      if (cmd == "quit") break;
      if (cmd == "create") {
        std::string topic;
        int parts = 0;
        if (!(in >> topic >> parts) || parts <= 0) {
          err = "usage: create <topic> <partitions>";
        } else {
          err = mock.CreateTopic(topic, parts);
        }
      } else if (cmd == "produce") {
        std::string topic, codec = "lz4";
        long long first = 0, count = 0;
        int size = 0;
        if (!(in >> topic >> first >> count >> size)) {
          err = "usage: produce <topic> <first seq> <count> <size> [codec]";
        } else {
          in >> codec;
          err = mock.Produce(topic, first, count, size, codec);
        }
      } else if (cmd == "down" || cmd == "up") {
        int id = 0;
        if (!(in >> id)) {
          err = "usage: " + cmd + " <broker id>";
        } else if (cmd == "down") {
          mock.Down(id);
        } else {
          mock.Up(id);
        }
      } else if (cmd == "rtt") {
        int id = 0, ms = 0;
        if (!(in >> id >> ms)) {
          err = "usage: rtt <broker id> <ms>";
        } else {
          mock.Rtt(id, ms);
        }
      } else {
        err = "unknown command " + cmd;
      }
      if (err.empty()) {
        std::cout << "ok" << std::endl;
      } else {
        std::cout << "error " << err << std::endl;
      }
    }
  } catch (const std::exception& e) {
    std::fprintf(stderr, "ferrow-kafka-mock: %s\n", e.what());
    return 1;
  }
  return 0;
}
