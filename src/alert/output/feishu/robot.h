#pragma once
// The "feishu_robot" alert output: posts an interactive card to a Feishu robot
// webhook (`out_cfg.feishu_robot_hook`). The card's markdown element reads
//
//   主机名:<host>\n附加信息:<extra>\n信息:\n<msg>\n\n\n trace:\n<stack trace>
//
// with the tabs of the message and of the trace removed. The answer is not
// examined; a transport failure logs a warning and the alert is lost. The hook
// address carries the robot's token, so it never appears in the log.

#include <chrono>
#include <string>

#include "alert/alert.h"

namespace ferrow::alert::output::feishu {

inline constexpr const char* kName = "feishu_robot";

class Robot : public Output {
 public:
  // hostName: the machine's name (empty when unknown); hook: the webhook address.
  Robot(std::string hostName, std::string hook, std::chrono::milliseconds timeout = std::chrono::seconds(30));
  void Consume(const Message& msg) override;

 private:
  std::string hostName_;
  std::string hook_;
  std::chrono::milliseconds timeout_;
};

// The JSON body of the card (indented with tabs).
std::string CardBody(const std::string& hostName, const std::string& extra, const std::string& msg,
                     const std::string& trace);

// A readable stack trace of the calling thread.
std::string StackTrace();

// Registers "feishu_robot" (host name read once per construction).
void Register();

}  // namespace ferrow::alert::output::feishu
