#pragma once

#include <optional>

#include <QString>
#include <QStringList>

// The words of the program's command line, at start-up and as a second instance hands them over.
namespace ui {

// Hand-over codes a second process sends to the running instance.
inline constexpr unsigned kHandOverCommandLine = 4000;
inline constexpr unsigned kHandOverActivate = 4001;
inline constexpr unsigned kHandOverQuit = 4002;

// "-word" or "/word" as a whole argument, in any letter case.
bool IsSwitch(const QString& argument, const QString& word);
// "-runtime:N" or "/runtime:N" in any letter case: N, or 0 when N is not a decimal integer.
std::optional<int> RuntimeArgument(const QString& argument);
// Neither a switch nor the runtime option. Absolute paths begin with "/" on this platform, so only
// "/quit", "/hide" and "/runtime:N" are switches; any other argument is a profile path.
bool IsProfilePath(const QString& argument);

// The second instance's whole command line, program path first, as one text: an argument with a
// space, a quote or nothing in it is quoted.
QString JoinCommandLine(const QStringList& arguments);
// The running instance's splitting: a double quote toggles quoting and is dropped, a space outside
// quotes ends a word, empty words are dropped.
QStringList SplitHandOverWords(const QString& text);

// UTF-16 code units, little-endian, with the terminating zero, as the hand-over carries them.
QByteArray CommandLineBytes(const QString& text);
// The text before the first zero unit; an odd trailing byte is ignored.
QString CommandLineFromBytes(const QByteArray& bytes);

}  // namespace ui
