#pragma once
// Registers every alert output of the program: "dev" and "feishu_robot".

namespace ferrow::alert::output {

void RegisterBuiltins();

}  // namespace ferrow::alert::output
