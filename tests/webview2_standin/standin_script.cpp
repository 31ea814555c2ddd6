/*
 * Turns the text file beside the DLL into pages, each with its list of actions. Lines are read in
 * order, and an action belongs to the last page line above it, so one that comes before the first
 * page is recorded as an error and dropped.
 */
#include "standin_script.hpp"

#include <filesystem>
#include <fstream>
#include <sstream>

#include "standin_record.hpp"

namespace standin {

namespace {

// How many words before the rest of the line, which is one argument: a message's text keeps its
// spaces.
int words_before_rest(const std::string& verb) {
  if (verb == "message") return 3;  // frame, source, form, then the text
  return -1;
}

}  // namespace

Script load_script() {
  Script script;
  std::ifstream file(std::filesystem::path(folder() + L"standin-script.txt"));
  std::string line;
  int number = 0;
  while (std::getline(file, line)) {
    ++number;
    if (!line.empty() && line.back() == '\r') line.pop_back();
    std::istringstream words(line);
    std::string verb;
    if (!(words >> verb) || verb.starts_with("#")) continue;
    auto bad = [&] { record("script-error line=" + std::to_string(number) + " " + line); };
    if (verb == "piece") {
      if (!(words >> script.piece) || script.piece == 0) bad();
    } else if (verb == "environment-fails") {
      std::string code;
      words >> code;
      // Base 0 lets the code be written in hex, as 0x80004005, or in decimal.
      script.environment_result = static_cast<long>(std::stoul(code, nullptr, 0));
    } else if (verb == "page") {
      PageScript page;
      if (!(words >> page.uri)) bad();
      script.pages.push_back(std::move(page));
    } else if (script.pages.empty()) {
      bad();
    } else {
      Action action{verb, {}};
      const int fixed = words_before_rest(verb);
      std::string word;
      for (int i = 0; fixed < 0 || i < fixed; ++i) {
        if (!(words >> word)) break;
        action.args.push_back(word);
      }
      if (fixed >= 0) {
        std::string rest;
        std::getline(words >> std::ws, rest);
        action.args.push_back(rest);
        // For "message top u" two words and an empty rest make three arguments, not four, so the
        // line is recorded as an error; the action is still added.
        if (action.args.size() != static_cast<std::size_t>(fixed) + 1) bad();
      }
      script.pages.back().actions.push_back(std::move(action));
    }
  }
  return script;
}

}  // namespace standin
