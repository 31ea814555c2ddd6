// The script a test writes beside the stand-in (standin-script.txt): what the "page" does once it
// has loaded. Format in README.md.
#pragma once

#include <string>
#include <vector>

namespace standin {

struct Action {
  std::string verb;               // message, request, newwindow, wait, await-post, await-file
  std::vector<std::string> args;  // the words after the verb; a message's text is its last, whole
};

struct PageScript {
  std::string uri;  // the page whose web view runs the actions, once its answer has been read
  std::vector<Action> actions;
};

struct Script {
  std::size_t piece = 4096;     // how many bytes one Read of a response body asks for
  long environment_result = 0;  // an HRESULT the environment's creation fails with, 0 for none
  std::vector<PageScript> pages;
};

// Reads standin-script.txt from the stand-in's folder; a missing file is an empty script. Lines
// the stand-in doesn't understand are recorded as "script-error".
Script load_script();

}  // namespace standin
