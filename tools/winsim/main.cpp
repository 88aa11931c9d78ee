// winsim: one program serving every simulated Windows tool, chosen by the name it was started
// under (a link or a copy named sc.exe, tasklist, cmd.exe, cloudflared.exe, ...). Started as
// "winsim", its first argument names the tool instead; "winsim stop-all" ends every service process
// and script of the state folder.

#include <cstdio>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "internal/connector/strings.h"
#include "tools/winsim/winsim.h"

namespace {

// "C:\x\SC.EXE" or "/x/sc.exe" -> "sc"
std::string toolName(std::string path) {
  const size_t slash = path.find_last_of("/\\");
  if (slash != std::string::npos) path = path.substr(slash + 1);
  path = connector::ToLowerASCII(path);
  if (path.size() > 4 && path.ends_with(".exe")) path.resize(path.size() - 4);
  return path;
}

int run(const std::string& tool, const std::string& self, const std::vector<std::string>& args) {
  if (tool == "sc") {
    if (auto dir = winsim::StateDir(); !dir) {
      fmt::print(stderr, "{}\n", dir.error().message());
      return 1;
    }
    const winsim::ToolResult result = winsim::RunSc(args);
    fmt::print("{}", result.output);
    return winsim::ExitByte(result.code);
  }
  if (tool == "tasklist") return winsim::TasklistMain(args);
  if (tool == "cmd") return winsim::CmdMain(args);
  if (tool == "reg") return winsim::RegMain(args);
  if (tool == "cloudflared") return winsim::CloudflaredMain(self, args);
  if (tool == "opendentalapiservice") return winsim::EhrApiServiceMain(args);
  if (tool == "powershell") return winsim::RecorderMain("powershell", args);
  if (tool == "explorer") return winsim::RecorderMain("explorer.exe", args);
  if (tool == "stop-all") return winsim::StopAllMain();
  if (tool == "scan-hold") return winsim::ScanHoldMain(args);
  fmt::print(stderr,
             "winsim: unknown tool \"{}\" (known: sc.exe, tasklist, cmd.exe, reg.exe, cloudflared.exe, "
             "OpenDentalAPIService.exe, powershell, explorer.exe; winsim stop-all, winsim scan-hold)\n",
             tool);
  return 1;
}

}  // namespace

int main(int argc, char** argv) {
  std::vector<std::string> args(argv + 1, argv + argc);
  std::string tool = toolName(argc > 0 ? argv[0] : "");
  std::string self = winsim::SelfPath(argc > 0 ? argv[0] : nullptr);
  if (tool == "winsim") {
    if (args.empty()) return run("", self, args);
    tool = toolName(args.front());
    args.erase(args.begin());
  }
  const int code = run(tool, self, args);
  std::fflush(stdout);
  return code;
}
