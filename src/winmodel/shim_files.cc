// schtasks.exe and netsh.exe on small JSON files: the tasks and the firewall rules of the model.
#include <algorithm>

#include "core/unicode.h"
#include "winmodel/shim_tools.h"

namespace winmodel {
namespace {

struct Task {
  std::string name;
  std::string command;
  std::string schedule;
  bool running = false;
};
struct TasksFile {
  std::vector<Task> tasks;
};

struct Rule {
  std::string name, dir, action, program, protocol, localport, profile;
};
struct RulesFile {
  std::vector<Rule> rules;
};

}  // namespace
}  // namespace winmodel

template <>
struct core::json::Record<winmodel::Task> {
  using S = winmodel::Task;
  static constexpr std::string_view name = "Task";
  static constexpr auto fields = std::tuple{required("name", &S::name), field("command", &S::command),
                                            field("schedule", &S::schedule), field("running", &S::running)};
};
template <>
struct core::json::Record<winmodel::TasksFile> {
  static constexpr std::string_view name = "TasksFile";
  static constexpr auto fields = std::tuple{field("tasks", &winmodel::TasksFile::tasks)};
};
template <>
struct core::json::Record<winmodel::Rule> {
  using S = winmodel::Rule;
  static constexpr std::string_view name = "Rule";
  static constexpr auto fields =
      std::tuple{required("name", &S::name), field("dir", &S::dir),         field("action", &S::action),
                 field("program", &S::program), field("protocol", &S::protocol), field("localport", &S::localport),
                 field("profile", &S::profile)};
};
template <>
struct core::json::Record<winmodel::RulesFile> {
  static constexpr std::string_view name = "RulesFile";
  static constexpr auto fields = std::tuple{field("rules", &winmodel::RulesFile::rules)};
};

namespace winmodel {
namespace {

// Task names compare without letter case and without the root folder's backslash.
std::string task_key(std::string_view name) {
  if (name.starts_with('\\')) name.remove_prefix(1);
  return core::ascii_lower(name);
}

std::vector<Task>::iterator find_task(TasksFile& f, const std::string& name) {
  return std::find_if(f.tasks.begin(), f.tasks.end(), [&](const Task& t) { return task_key(t.name) == task_key(name); });
}

constexpr const char* kNoTask = "ERROR: The system cannot find the file specified.\n";

}  // namespace

int schtasks_main(const std::vector<std::string>& args, std::ostream& out, std::ostream& err) {
  const auto file = model_file("QUILLMERE_TASKS_FILE", "/var/lib/quillmere/tasks.json");
  const auto name = option_value(args, "/TN");
  int code = 0;
  auto edit = [&](const std::function<bool(TasksFile&)>& change) {
    if (!edit_json_file<TasksFile>(file, change)) {
      err << "ERROR: Access is denied.\n";
      code = 1;
    }
    return code;
  };
  if (args.empty() || has_option(args, "/Query")) {
    const bool csv = core::ascii_iequals(option_value(args, "/FO").value_or("TABLE"), "CSV");
    const bool header = !has_option(args, "/NH");
    return edit([&](TasksFile& f) {
      std::vector<Task> shown;
      for (const auto& t : f.tasks)
        if (!name || task_key(t.name) == task_key(*name)) shown.push_back(t);
      if (name && shown.empty()) {
        err << kNoTask;
        code = 1;
        return false;
      }
      if (csv && header) out << "\"TaskName\",\"Next Run Time\",\"Status\"\n";
      if (!csv && header) out << "\nTaskName                                 Next Run Time          Status\n";
      for (const auto& t : shown) {
        std::string task = "\\" + t.name, status = t.running ? "Running" : "Ready";
        if (csv) out << "\"" << task << "\",\"N/A\",\"" << status << "\"\n";
        else out << task << std::string(task.size() < 41 ? 41 - task.size() : 1, ' ') << "N/A                    " << status << "\n";
      }
      return false;
    });
  }
  if (!name) {
    err << "ERROR: Invalid syntax. Mandatory option '/TN' is missing.\nType \"SCHTASKS /?\" for usage.\n";
    return 1;
  }
  if (has_option(args, "/Create")) {
    return edit([&](TasksFile& f) {
      auto it = find_task(f, *name);
      if (it != f.tasks.end() && !has_option(args, "/F")) {
        err << "ERROR: Cannot create a file when that file already exists.\n";
        code = 1;
        return false;
      }
      Task t{*name, option_value(args, "/TR").value_or(""), option_value(args, "/SC").value_or(""), false};
      if (it != f.tasks.end()) *it = t;
      else f.tasks.push_back(t);
      out << "SUCCESS: The scheduled task \"" << *name << "\" has successfully been created.\n";
      return true;
    });
  }
  const bool run = has_option(args, "/Run"), end = has_option(args, "/End"), del = has_option(args, "/Delete");
  if (!run && !end && !del) {
    err << "ERROR: Invalid argument/option.\nType \"SCHTASKS /?\" for usage.\n";
    return 1;
  }
  return edit([&](TasksFile& f) {
    auto it = find_task(f, *name);
    if (it == f.tasks.end()) {
      err << kNoTask;
      code = 1;
      return false;
    }
    if (run) {
      it->running = true;
      out << "SUCCESS: Attempted to run the scheduled task \"" << *name << "\".\n";
    } else if (end) {
      it->running = false;
      out << "SUCCESS: The scheduled task \"" << *name << "\" was terminated successfully.\n";
    } else {
      f.tasks.erase(it);
      out << "SUCCESS: The scheduled task \"" << *name << "\" was successfully deleted.\n";
    }
    return true;
  });
}

int netsh_main(const std::vector<std::string>& args, std::ostream& out, std::ostream&) {
  auto word = [&](std::size_t i, std::string_view w) { return i < args.size() && core::ascii_iequals(args[i], w); };
  if (!word(0, "advfirewall") || !word(1, "firewall") || !word(3, "rule")) {
    out << "The following command was not found: ";
    for (const auto& a : args) out << a << " ";
    out << "\n";
    return 1;
  }
  // "key=value" arguments; the key without letter case.
  auto value = [&](std::string_view key) -> std::optional<std::string> {
    for (std::size_t i = 4; i < args.size(); ++i) {
      auto eq = args[i].find('=');
      if (eq != std::string::npos && core::ascii_iequals(std::string_view(args[i]).substr(0, eq), key))
        return args[i].substr(eq + 1);
    }
    return std::nullopt;
  };
  const auto file = model_file("QUILLMERE_FIREWALL_FILE", "/var/lib/quillmere/firewall.json");
  const auto name = value("name");
  int code = 0;
  bool ok = edit_json_file<RulesFile>(file, [&](RulesFile& f) {
    if (word(2, "add")) {
      if (!name || name->empty()) {
        out << "A specified value is not valid.\n\n";
        code = 1;
        return false;
      }
      f.rules.push_back({*name, value("dir").value_or("in"), value("action").value_or(""), value("program").value_or(""),
                         value("protocol").value_or("any"), value("localport").value_or("any"),
                         value("profile").value_or("any")});
      out << "Ok.\n\n";
      return true;
    }
    std::vector<Rule> matched;
    for (const auto& r : f.rules)
      if (name && (core::ascii_iequals(*name, "all") || r.name == *name)) matched.push_back(r);
    if (matched.empty()) {
      out << "\nNo rules match the specified criteria.\n\n";
      code = 1;
      return false;
    }
    if (word(2, "delete")) {
      std::erase_if(f.rules, [&](const Rule& r) { return core::ascii_iequals(*name, "all") || r.name == *name; });
      out << "\nDeleted " << matched.size() << " rule(s).\nOk.\n\n";
      return true;
    }
    for (const auto& r : matched) {
      out << "\nRule Name:                            " << r.name << "\n"
          << "----------------------------------------------------------------------\n"
          << "Enabled:                              Yes\nDirection:                            "
          << (core::ascii_iequals(r.dir, "out") ? "Out" : "In") << "\nProfiles:                             " << r.profile
          << "\nProtocol:                             " << r.protocol
          << "\nLocalPort:                            " << r.localport
          << "\nProgram:                              " << r.program
          << "\nAction:                               " << r.action << "\n";
    }
    out << "Ok.\n\n";
    return false;
  });
  if (!ok) {
    out << "The requested operation requires elevation (Run as administrator).\n\n";
    return 1;
  }
  return code;
}

}  // namespace winmodel
