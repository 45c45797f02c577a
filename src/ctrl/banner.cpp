#include "ctrl/banner.h"

namespace ferrow::ctrl {
namespace {

// The program's name in ASCII-art letters (five rows and a descender row) with
// a small boat drawn in Braille patterns beside the middle rows; every row is
// 56 columns wide.
constexpr const char* kArt =
    "   __                                                   \n"
    "  / _|  ___   _ __   _ __   ___   __      __⠀⠀⠀⠀⠀⣷⣄⠀⠀⠀⠀⠀\n"
    " | |_  / _ \\ | '__| | '__| / _ \\  \\ \\ /\\ / /⠀⠀⠀⠀⠀⡿⠿⠷⠄⠀⠀⠀\n"
    " |  _||  __/ | |    | |   | (_) |  \\ V  V / ⠙⢿⣿⣿⣿⣿⣿⣿⡿⠋⠀⠀\n"
    " |_|   \\___| |_|    |_|    \\___/    \\_/\\_/  ⠒⢄⡠⠒⢄⡠⠒⢄⡠⠒⢄⡠\n"
    "                                                        \n";

constexpr const char* kRule = "========================================================";

}  // namespace

std::string Banner() {
  std::string out;
  out += "\n";
  out += kRule;
  out += "\n\n";
  out += kArt;
  out += "\n";
  out += kRule;
  out += "\n";
  return out;
}

}  // namespace ferrow::ctrl
