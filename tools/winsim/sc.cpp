// sc.exe: the service control verbs the connector uses, printing what the Windows tool prints
// (CR LF line ends, the usual column layout) and ending with its error codes.

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <thread>

#include <fmt/format.h>

#include "internal/connector/command.h"
#include "internal/connector/fileutil.h"
#include "internal/connector/strings.h"
#include "tools/winsim/winsim.h"

namespace winsim {
namespace {

using connector::EqualFoldASCII;
using connector::ToLowerASCII;

constexpr const char* kNl = "\r\n";

// sc.exe speaks the system's language: on a German Windows "FEHLER" stands for "FAILED", "ERFOLG"
// for "SUCCESS", the messages and some labels are German, and only the exit code (the error number)
// and the state names stay the same. injections.json {"language": "de"} makes this machine German.
bool german() {
  const Json language = InjectedValue("language");
  return language.is_string() && EqualFoldASCII(language.get<std::string>(), "de");
}

std::string germanMessage(int code) {
  switch (code) {
    case 2: return "Das System kann die angegebene Datei nicht finden.";
    case 5: return "Zugriff verweigert";
    case 87: return "Falscher Parameter.";
    case 123:
      return "Die Syntax f\u00fcr den Dateinamen, Verzeichnisnamen oder die Datentr\u00e4gerbezeichnung ist "
             "falsch.";
    case 193: return "%1 ist keine zul\u00e4ssige Win32-Anwendung.";
    case 1053: return "Der Dienst antwortete nicht rechtzeitig auf die Start- oder Steuerungsanforderung.";
    case 1056: return "Eine Instanz des Dienstes wird bereits ausgef\u00fchrt.";
    case 1058:
      return "Der angegebene Dienst kann nicht gestartet werden. Er ist deaktiviert oder nicht mit aktivierten "
             "Ger\u00e4ten verbunden.";
    case 1060: return "Der angegebene Dienst ist kein installierter Dienst.";
    case 1061: return "Der Dienst kann zurzeit keine Steuerungsmeldungen annehmen.";
    case 1062: return "Der Dienst wurde nicht gestartet.";
    case 1072: return "Der angegebene Dienst wurde zum L\u00f6schen markiert.";
    case 1073: return "Der angegebene Dienst ist bereits vorhanden.";
    case 1115: return "Das System wird heruntergefahren.";
    default: return fmt::format("Der Vorgang ist mit Fehler {} fehlgeschlagen.", code);
  }
}

std::string windowsMessage(int code) {
  if (german()) return germanMessage(code);
  switch (code) {
    case 2: return "The system cannot find the file specified.";
    case 5: return "Access is denied.";
    case 87: return "The parameter is incorrect.";
    case 123: return "The filename, directory name, or volume label syntax is incorrect.";
    case 193: return "%1 is not a valid Win32 application.";
    case 1053: return "The service did not respond to the start or control request in a timely fashion.";
    case 1056: return "An instance of the service is already running.";
    case 1061: return "The service cannot accept control messages at this time.";
    case 1058:
      return "The service cannot be started, either because it is disabled or because it has no enabled "
             "devices associated with it.";
    case 1060: return "The specified service does not exist as an installed service.";
    case 1062: return "The service has not been started.";
    case 1072: return "The specified service has been marked for deletion.";
    case 1073: return "The specified service already exists.";
    case 1115: return "A system shutdown is in progress.";
    case 1336: return "The access control list (ACL) structure is invalid.";
    default: return fmt::format("The operation failed with error {}.", code);
  }
}

ToolResult failed(const std::string& op, int code) {
  return {code, fmt::format("[SC] {} {} {}:{}{}{}{}{}", op, german() ? "FEHLER" : "FAILED", code, kNl, kNl,
                            windowsMessage(code), kNl, kNl)};
}

ToolResult succeeded(const std::string& op) {
  return {0, fmt::format("[SC] {} {}{}", op, german() ? "ERFOLG" : "SUCCESS", kNl)};
}

// Bad syntax: the real tool prints its help text; the first line here says what was wrong.
ToolResult usage(const std::string& problem) {
  return {1639, fmt::format("[SC] winsim: {}{}USAGE:{}        sc <server> [command] [service name] <option1> "
                            "<option2>...{}",
                            problem, kNl, kNl, kNl)};
}

std::string field(const std::string& label, const std::string& value) {
  return fmt::format("        {:<19}: {}{}", label, value, kNl);
}

// The status block of query, start and stop.
std::string statusBlock(const Service& s, int state, bool withPid) {
  static const char* names[] = {"", "STOPPED", "START_PENDING", "STOP_PENDING", "RUNNING"};
  const bool stoppable = state == 3 || state == 4;
  const int exitCode = state == 1 && !s.everStarted ? 1077 : 0;
  const bool de = german();
  std::string out = fmt::format("{}SERVICE_NAME: {}{}", kNl, s.name, kNl);
  out += field(de ? "TYP" : "TYPE", "10  WIN32_OWN_PROCESS  ");
  out += field(de ? "STATUS" : "STATE", fmt::format("{}  {} ", state, names[state]));
  out += fmt::format("                                ({}, NOT_PAUSABLE, {}){}",
                     stoppable ? "STOPPABLE" : "NOT_STOPPABLE", stoppable ? "ACCEPTS_SHUTDOWN" : "IGNORES_SHUTDOWN",
                     kNl);
  out += field("WIN32_EXIT_CODE", fmt::format("{}  (0x{:x})", exitCode, exitCode));
  out += field("SERVICE_EXIT_CODE", "0  (0x0)");
  out += field("CHECKPOINT", "0x0");
  out += field("WAIT_HINT", state == 2 ? "0x7d0" : "0x0");
  if (withPid) {
    out += field("PID", std::to_string(s.Running() ? s.pid : 0));
    out += field("FLAGS", "");
  }
  return out;
}

int currentState(const Service& s) {
  if (s.Running() && s.stopPending) return 3;
  // A service whose process runs but has not reported in yet: at boot, one waiting for its
  // database, or for the network, sits here for many seconds.
  if (s.Running() && InjectedListHas("heldStarts", s.name)) return 2;
  if (s.Running()) return 4;
  if (s.startPending) return 2;
  return 1;
}

// START_TYPE as qc prints it; empty for a value sc does not know.
std::string startTypeText(const std::string& type) {
  const std::string t = ToLowerASCII(type);
  if (t == "boot") return "0   BOOT_START";
  if (t == "system") return "1   SYSTEM_START";
  if (t == "auto") return "2   AUTO_START";
  if (t == "delayed-auto") return "2   AUTO_START  (DELAYED)";
  if (t == "demand") return "3   DEMAND_START";
  if (t == "disabled") return "4   DISABLED";
  return "";
}

std::string configBlock(const Service& s) {
  const bool de = german();
  std::string out = fmt::format("[SC] QueryServiceConfig {}{}{}SERVICE_NAME: {}{}", de ? "ERFOLG" : "SUCCESS", kNl,
                                kNl, s.name, kNl);
  out += field(de ? "TYP" : "TYPE", "10  WIN32_OWN_PROCESS ");
  out += field(de ? "STARTTYP" : "START_TYPE", startTypeText(s.startType));
  out += field("ERROR_CONTROL", "1   NORMAL");
  out += field("BINARY_PATH_NAME", s.binPath);
  out += field("LOAD_ORDER_GROUP", "");
  out += field("TAG", "0");
  out += field("DISPLAY_NAME", s.displayName);
  out += field("DEPENDENCIES", "");
  out += field("SERVICE_START_NAME", "LocalSystem");
  return out;
}

// "key=" value pairs after the service name; keys are matched without regard to case.
Result<std::vector<std::pair<std::string, std::string>>> parseOptions(const std::vector<std::string>& args,
                                                                      size_t from) {
  std::vector<std::pair<std::string, std::string>> options;
  for (size_t i = from; i < args.size(); i += 2) {
    const std::string& key = args[i];
    if (key.size() < 2 || key.back() != '=') {
      return connector::Failf("option \"{}\" must be a name ending in \"=\" followed by its value", key);
    }
    if (i + 1 >= args.size()) return connector::Failf("option \"{}\" has no value", key);
    options.emplace_back(ToLowerASCII(key), args[i + 1]);
  }
  return options;
}

std::string logFileFor(const std::string& service) {
  (void)connector::MkdirAll(StatePath("logs"), 0755);
  return StatePath("logs/" + service + ".log");
}

ToolResult query(ServiceTable& table, const std::string& name) {
  const Service* s = table.Find(name);
  if (s == nullptr) return failed("EnumQueryServicesStatus:OpenService", 1060);
  return {0, statusBlock(*s, currentState(*s), false)};
}

ToolResult queryConfig(ServiceTable& table, const std::string& name) {
  const Service* s = table.Find(name);
  if (s == nullptr) return failed("OpenService", 1060);
  return {0, configBlock(*s)};
}

ToolResult start(ServiceTable& table, const std::string& name) {
  Service* s = table.Find(name);
  if (s == nullptr) return failed("StartService: OpenService", 1060);
  if (s->deletePending) return failed("StartService", 1072);
  if (s->Active()) return failed("StartService", 1056);
  if (EqualFoldASCII(s->startType, "disabled")) return failed("StartService", 1058);
  // After "winsim stop-all" the machine is going down: a start asked for by a service that was
  // still running (a watchdog's restart, say) must not leave a process behind.
  if (ShuttingDown()) return failed("StartService", 1115);

  s->everStarted = true;
  if (InjectedListHas("startPending", s->name)) {
    // The service manager accepted the start, but the process never reports in.
    s->startPending = true;
    (void)table.Save();
    return {0, statusBlock(*s, 2, true)};
  }

  const std::vector<std::string> argv = connector::ParseWindowsCommandLine(s->binPath);
  const Launched launched = LaunchDetached(argv, logFileFor(s->name), "/");
  if (launched.err != 0) {
    const int code = launched.err == ENOENT ? 2 : launched.err == EACCES ? 5 : launched.err == ENOEXEC ? 193 : 1053;
    return failed("StartService", code);
  }
  s->pid = launched.pid;
  s->startTicks = launched.startTicks;
  (void)table.Save();
  Service shown = *s;
  std::string out = statusBlock(shown, 2, false);
  out += field("PID", std::to_string(launched.pid));
  out += field("FLAGS", "");
  return {0, out};
}

// Ends the service process and clears its row; the caller holds no lock.
void terminateService(const std::string& name, const Service& snapshot) {
  TerminateProcess(snapshot.pid, snapshot.startTicks);
  StateLock lock;
  ServiceTable table = ServiceTable::Load();
  if (Service* s = table.Find(name); s != nullptr && s->pid == snapshot.pid) {
    s->pid = 0;
    s->startTicks = 0;
    s->startPending = false;
    s->stopPending = false;
    (void)table.Save();
  }
}

ToolResult stop(const std::string& name) {
  Service snapshot;
  bool async = false;
  bool held = false;
  {
    StateLock lock;
    ServiceTable table = ServiceTable::Load();
    Service* s = table.Find(name);
    if (s == nullptr) return failed("OpenService", 1060);
    if (!s->Active()) return failed("ControlService", 1062);
    if (s->stopPending) return failed("ControlService", 1061);
    // Still starting: Windows refuses controls until the service reports RUNNING.
    if (s->Running() && InjectedListHas("heldStarts", s->name)) return failed("ControlService", 1061);
    if (!s->Running()) {
      s->startPending = false;
      (void)table.Save();
      return {0, statusBlock(*s, 3, false)};
    }
    held = InjectedListHas("heldStops", s->name);
    async = held || InjectedListHas("asyncStop", s->name);
    if (async) {
      s->stopPending = true;
      (void)table.Save();
    }
    snapshot = *s;
  }
  if (async) {
    // The real tool only sends the stop control and returns while the service is STOP_PENDING;
    // the service ends in its own time. A detached helper waits for it here: for a held stop, until
    // the test lets the service go (or the machine goes down).
    const pid_t helper = ::fork();
    if (helper == 0) {
      ::setsid();
      const int null = ::open("/dev/null", O_RDWR | O_CLOEXEC);
      if (null >= 0) {
        ::dup2(null, STDIN_FILENO);
        ::dup2(null, STDOUT_FILENO);
        ::dup2(null, STDERR_FILENO);
      }
      ::close_range(3, ~0U, 0);
      while (held && InjectedListHas("heldStops", name) && !ShuttingDown() &&
             ProcessAlive(snapshot.pid, snapshot.startTicks)) {
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
      }
      terminateService(name, snapshot);
      std::_Exit(0);
    }
    if (helper < 0) terminateService(name, snapshot);
    return {0, statusBlock(snapshot, 3, false)};
  }
  // Waiting for the service to end happens without the lock: while it shuts down it may itself
  // ask the service manager things.
  terminateService(name, snapshot);
  return {0, statusBlock(snapshot, 3, false)};
}

ToolResult create(ServiceTable& table, const std::vector<std::string>& args) {
  const std::string& name = args[1];
  if (name.find_first_of("/\\") != std::string::npos) return failed("CreateService", 123);
  auto options = parseOptions(args, 2);
  if (!options) return usage(options.error().message());

  Service s;
  s.name = name;
  s.displayName = name;
  bool haveBinPath = false;
  for (const auto& [key, value] : *options) {
    if (key == "binpath=") {
      s.binPath = value;
      haveBinPath = true;
    } else if (key == "start=") {
      if (startTypeText(value).empty()) return usage("unknown start= value \"" + value + "\"");
      s.startType = ToLowerASCII(value);
    } else if (key == "displayname=") {
      s.displayName = value;
    } else if (key == "type=" || key == "error=" || key == "obj=" || key == "depend=" || key == "password=") {
      // accepted and not simulated
    } else {
      return usage("unknown option \"" + key + "\"");
    }
  }
  if (!haveBinPath) return usage("create needs binPath=");
  if (const Service* existing = table.Find(name); existing != nullptr) {
    return failed("CreateService", existing->deletePending ? 1072 : 1073);
  }
  table.Add(s);
  (void)table.Save();
  return succeeded("CreateService");
}

ToolResult remove(ServiceTable& table, const std::string& name) {
  Service* s = table.Find(name);
  if (s == nullptr) return failed("OpenService", 1060);
  if (s->deletePending) return failed("DeleteService", 1072);
  if (s->Active() || InjectedListHas("openHandles", s->name)) {
    // Windows removes a running service once it stops, and any service once nothing holds it open.
    s->deletePending = true;
  } else {
    table.Remove(name);
  }
  (void)table.Save();
  return succeeded("DeleteService");
}

ToolResult changeConfig2(ServiceTable& table, const std::string& verb, const std::vector<std::string>& args) {
  Service* s = table.Find(args[1]);
  if (s == nullptr) return failed("OpenService", 1060);
  if (verb == "description") {
    if (args.size() != 3) return usage("description needs exactly one text");
    s->description = args[2];
  } else if (verb == "failureflag") {
    if (args.size() != 3 || (args[2] != "0" && args[2] != "1")) return usage("failureflag needs 0 or 1");
    s->failureFlag = args[2];
  } else {  // failure
    auto options = parseOptions(args, 2);
    if (!options) return usage(options.error().message());
    if (options->empty()) return usage("failure needs reset= and actions=");
    for (const auto& [key, value] : *options) {
      if (key == "reset=") {
        s->failureReset = value;
      } else if (key == "actions=") {
        s->failureActions = value;
      } else if (key != "reboot=" && key != "command=") {
        return usage("unknown option \"" + key + "\"");
      }
    }
  }
  (void)table.Save();
  return succeeded("ChangeServiceConfig2");
}

// What Windows gives a service created without a descriptor of its own: every local and service
// user may read its configuration (among it the command line).
constexpr const char* kDefaultServiceSDDL =
    "D:(A;;CCLCSWRPWPDTLOCRRC;;;SY)(A;;CCDCLCSWRPWPDTLOCRSDRCWDWO;;;BA)(A;;CCLCSWLOCRRC;;;IU)"
    "(A;;CCLCSWLOCRRC;;;SU)";

// sdshow prints the descriptor after an empty line; sdset takes one in descriptor text (a DACL at
// least) and keeps it as given.
ToolResult securityDescriptor(ServiceTable& table, const std::string& verb, const std::vector<std::string>& args) {
  Service* s = table.Find(args[1]);
  if (s == nullptr) return failed("OpenService", 1060);
  if (verb == "sdshow") {
    return {0, fmt::format("{}{}{}", kNl, s->securityDescriptor.empty() ? kDefaultServiceSDDL : s->securityDescriptor,
                           kNl)};
  }
  if (args.size() != 3) return usage("sdset needs exactly one descriptor");
  if (args[2].find("D:") == std::string::npos) return failed("SetServiceObjectSecurity", 1336);
  s->securityDescriptor = args[2];
  (void)table.Save();
  return succeeded("SetServiceObjectSecurity");
}

std::string operationOf(const std::string& verb) {
  if (verb == "query") return "EnumQueryServicesStatus:OpenService";
  if (verb == "qc") return "OpenService";
  if (verb == "start") return "StartService";
  if (verb == "stop") return "ControlService";
  if (verb == "create") return "CreateService";
  if (verb == "delete") return "DeleteService";
  if (verb == "sdshow") return "QueryServiceObjectSecurity";
  if (verb == "sdset") return "SetServiceObjectSecurity";
  return "ChangeServiceConfig2";
}

}  // namespace

ToolResult RunSc(const std::vector<std::string>& args) {
  if (args.size() < 2) return usage("expected a command and a service name");
  const std::string verb = ToLowerASCII(args[0]);
  const std::string& name = args[1];
  static const char* verbs[] = {"query", "qc", "start", "stop", "create", "delete", "description", "failure",
                                "failureflag", "sdshow", "sdset"};
  if (std::find(std::begin(verbs), std::end(verbs), verb) == std::end(verbs)) {
    return usage("unsupported command \"" + args[0] + "\"");
  }
  if (verb != "create" && verb != "description" && verb != "failure" && verb != "failureflag" && verb != "sdset" &&
      args.size() != 2) {
    return usage(verb + " takes only the service name");
  }

  if (auto injected = TakeFailure("sc.exe", verb, name)) {
    if (injected->output) return {injected->code, *injected->output};
    if (injected->code != 0) return failed(operationOf(verb), injected->code);
  }

  if (verb == "stop") return stop(name);
  StateLock lock;
  ServiceTable table = ServiceTable::Load();
  if (verb == "query") return query(table, name);
  if (verb == "qc") return queryConfig(table, name);
  if (verb == "start") return start(table, name);
  if (verb == "create") return create(table, args);
  if (verb == "delete") return remove(table, name);
  if (verb == "sdshow" || verb == "sdset") return securityDescriptor(table, verb, args);
  return changeConfig2(table, verb, args);
}

}  // namespace winsim
