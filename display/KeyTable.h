// Every key and what it does, in one table: the h key's overlay, quillon --help and the README's
// Keys section all show it.
#pragma once

#include <cstddef>
#include <string>

struct KeyDescription {
  const char* keys;     // as the README writes them: single characters in backticks
  const char* command;  // what they do, one sentence without a full stop
};

struct KeyList {
  const KeyDescription* first;
  size_t count;
  const KeyDescription* begin() const { return first; }
  const KeyDescription* end() const { return first + count; }
};
KeyList AllKeys();

// The keys without the README's backticks, e.g. "p / q".
std::string PlainKeys(const KeyDescription& key);
// The README's table: "| Key | Command |", its rule, then one row per entry.
std::string KeyTableMarkdown();
// One line per entry, indent spaces, the keys padded to keyWidth, then the command; a command
// longer than width characters wraps onto lines indented under the commands.
std::string KeyTableText(int indent, int keyWidth, int width);
// The key list overlay's text: a title, then the key table.
std::string KeyListText();
