/*
 * Recognises the program's switches, joins a second instance's arguments into one text, splits
 * that text again in the running instance, and carries it as little-endian UTF-16 bytes.
 * JoinCommandLine and SplitHandOverWords form a pair. Quotes inside an argument are removed before
 * wrapping, so each quote the splitter sees is a toggle.
 */
#include "ui/CommandLine.h"

namespace ui {

namespace {

bool IsSwitchMark(const QString& argument) {
  return argument.startsWith(u'-') || argument.startsWith(u'/');
}

}  // namespace

bool IsSwitch(const QString& argument, const QString& word) {
  // The whole rest of the argument must match the word, so "-quitnow" is not the quit switch.
  return IsSwitchMark(argument) && argument.mid(1).compare(word, Qt::CaseInsensitive) == 0;
}

std::optional<int> RuntimeArgument(const QString& argument) {
  static const QString kWord = QStringLiteral("runtime:");
  if (!IsSwitchMark(argument) || argument.mid(1, kWord.size()).compare(kWord, Qt::CaseInsensitive) != 0)
    return std::nullopt;
  bool ok = false;
  // "/RUNTIME:30" gives 30, while "-runtime:" or "-runtime:abc" gives 0; a signed value such as
  // "-runtime:-5" parses as -5.
  const int seconds = argument.mid(1 + kWord.size()).toInt(&ok, 10);
  return ok ? seconds : 0;
}

bool IsProfilePath(const QString& argument) {
  // A leading "/" also marks a switch, but here it begins every absolute path: only the known
  // words are taken as switches.
  return !IsSwitch(argument, QStringLiteral("quit")) && !IsSwitch(argument, QStringLiteral("hide")) &&
         !RuntimeArgument(argument);
}

QString JoinCommandLine(const QStringList& arguments) {
  QStringList words;
  for (const QString& argument : arguments) {
    const bool quote = argument.isEmpty() || argument.contains(u' ') || argument.contains(u'"');
    // For example, a b becomes "a b", and an empty argument becomes a pair of quotes, which the
    // splitter then drops as an empty word.
    words << (quote ? u'"' + QString(argument).remove(u'"') + u'"' : argument);
  }
  return words.join(u' ');
}

QStringList SplitHandOverWords(const QString& text) {
  QStringList words;
  QString word;
  bool quoted = false;
  for (const QChar c : text) {
    if (c == u'"') {
      quoted = !quoted;
    } else if (c == u' ' && !quoted) {
      if (!word.isEmpty()) words << word;
      word.clear();
    } else {
      word += c;
    }
  }
  if (!word.isEmpty()) words << word;
  return words;
}

QByteArray CommandLineBytes(const QString& text) {
  QByteArray bytes;
  bytes.reserve((text.size() + 1) * 2);
  for (const QChar c : text) {
    // The low byte is written first, giving the little-endian order that CommandLineFromBytes
    // reads back.
    bytes.append(static_cast<char>(c.unicode() & 0xFF));
    bytes.append(static_cast<char>(c.unicode() >> 8));
  }
  bytes.append('\0');
  bytes.append('\0');
  return bytes;
}

QString CommandLineFromBytes(const QByteArray& bytes) {
  QString text;
  // The i + 1 bound stops before a lone trailing byte, so an odd final byte is never read.
  for (qsizetype i = 0; i + 1 < bytes.size(); i += 2) {
    const char16_t unit = static_cast<char16_t>(static_cast<unsigned char>(bytes[i]) |
                                                static_cast<unsigned char>(bytes[i + 1]) << 8);
    if (unit == 0) break;
    text += QChar(unit);
  }
  return text;
}

}  // namespace ui
