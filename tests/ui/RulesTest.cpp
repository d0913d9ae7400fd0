/*
 * Checks the window's pure rules without widgets: which actions are enabled in each state, ordinal
 * suffixes and the captions built on them, how many percent decimals a scale gets, and how launch
 * words are read as runtime, switches or profile paths. It also covers how hand-over text is split
 * into words and carried as UTF-16 bytes, and number formatting under a decimal-comma locale. Each
 * table-driven test fills its rows in a _data slot, and QFETCH reads them back.
 */
#include <QtTest>

#include <clocale>
#include <cstdlib>

#include "runner/Statistics.h"
#include "ui/ActionRules.h"
#include "ui/Captions.h"
#include "ui/CommandLine.h"

using ui::TActionEnabling;
using ui::TActionState;

// Both structs travel in test rows, which requires registering them as metatypes.
Q_DECLARE_METATYPE(TActionState)
Q_DECLARE_METATYPE(TActionEnabling)

class RulesTest : public QObject {
  Q_OBJECT

 private slots:
  void actionTable_data();
  void actionTable();
  void ordinalSuffix();
  void percentDecimals();
  void runtimeArgument_data();
  void runtimeArgument();
  void switchesAndPaths();
  void handOverWords_data();
  void handOverWords();
  void commandLineTravelsAsUtf16();
  void byteCountWithDecimalComma();
};

void RulesTest::actionTable_data() {
  QTest::addColumn<TActionState>("state");
  QTest::addColumn<TActionEnabling>("expected");
  auto state = [](int adapters, bool selected, bool running, bool shown, int rows, int chosen, int offset) {
    TActionState s;
    s.AdapterCount = adapters;
    s.AdapterSelected = selected;
    s.Running = running;
    s.ConnectionsShown = shown;
    s.ConnectionCount = rows;
    s.SelectedConnections = chosen;
    s.GraphOffset = offset;
    return s;
  };
  // StartStop, Bridging, EffectView, TerminateSelected, TerminateAll, Back, Forward, Updates
  QTest::newRow("no adapters") << state(0, false, false, false, 0, 0, 0)
                               << TActionEnabling{false, false, false, false, false, true, false, false};
  // Read across the rows: StartStop and EffectView need a selected adapter, and Bridging needs
  // adapters and no run. TerminateAll needs shown connections with rows, and TerminateSelected
  // also needs a selection. Forward comes on with any offset, and Back goes off at 1800.
  QTest::newRow("adapters, none selected") << state(2, false, false, false, 0, 0, 0)
                                           << TActionEnabling{false, true, false, false, false, true, false, false};
  QTest::newRow("stopped with adapter") << state(1, true, false, false, 0, 0, 0)
                                        << TActionEnabling{true, true, true, false, false, true, false, false};
  QTest::newRow("running") << state(1, true, true, false, 0, 0, 0)
                           << TActionEnabling{true, false, true, false, false, true, false, false};
  // A selection with the list hidden still enables neither terminate action.
  QTest::newRow("rows but hidden") << state(1, true, true, false, 3, 1, 0)
                                   << TActionEnabling{true, false, true, false, false, true, false, false};
  QTest::newRow("shown, none selected") << state(1, true, true, true, 3, 0, 0)
                                        << TActionEnabling{true, false, true, false, true, true, false, false};
  QTest::newRow("shown and selected") << state(1, true, true, true, 3, 2, 0)
                                      << TActionEnabling{true, false, true, true, true, true, false, false};
  QTest::newRow("shown, empty") << state(1, true, true, true, 0, 0, 0)
                                << TActionEnabling{true, false, true, false, false, true, false, false};
  QTest::newRow("offset 60") << state(1, true, false, false, 0, 0, 60)
                             << TActionEnabling{true, true, true, false, false, true, true, false};
  QTest::newRow("offset 1740") << state(1, true, false, false, 0, 0, 1740)
                               << TActionEnabling{true, true, true, false, false, true, true, false};
  QTest::newRow("offset 1800") << state(1, true, false, false, 0, 0, 1800)
                               << TActionEnabling{true, true, true, false, false, false, true, false};
}

void RulesTest::actionTable() {
  QFETCH(TActionState, state);
  QFETCH(TActionEnabling, expected);
  // The comparison uses TActionEnabling's equality, so every flag is checked at once.
  QVERIFY(ui::DecideActions(state) == expected);
  // With an update checker present, the update action is on in every state.
  state.UpdateCheckerExists = true;
  QVERIFY(ui::DecideActions(state).CheckForUpdates);
}

void RulesTest::ordinalSuffix() {
  // Only 11, 12 and 13 themselves escape the last-digit rule: 111 reads 111st.
  const char* const expected[] = {
      "st", "nd", "rd", "th", "th", "th", "th", "th", "th", "th",  // 1..10
      "th", "th", "th", "th", "th", "th", "th", "th", "th", "th",  // 11..20
      "st", "nd", "rd", "th", "th", "th", "th", "th", "th", "th",  // 21..30
  };
  for (int n = 1; n <= 30; ++n) QCOMPARE(QString::fromStdString(ui::OrdinalSuffix(n)), QLatin1String(expected[n - 1]));
  const std::pair<int, const char*> later[] = {{41, "st"},  {52, "nd"},  {63, "rd"},  {99, "th"},  {100, "th"},
                                               {101, "st"}, {102, "nd"}, {103, "rd"}, {104, "th"}, {110, "th"},
                                               {111, "st"}, {112, "nd"}, {113, "rd"}};
  for (const auto& [n, suffix] : later) QCOMPARE(QString::fromStdString(ui::OrdinalSuffix(n)), QLatin1String(suffix));
  // The caption joins the verb, every, the number with its suffix and packet, so it inherits the
  // 113rd reading.
  QCOMPARE(QString::fromStdString(ui::EveryCaption("Lose", 113)), QStringLiteral("Lose every 113rd packet"));
}

void RulesTest::percentDecimals() {
  // The decimals grow with the scale: 100 gives whole percents, 1000 gives one decimal, and both
  // 4294 and 10000 give two.
  QCOMPARE(ui::PercentDecimals(100), 0);
  QCOMPARE(ui::PercentDecimals(1000), 1);
  QCOMPARE(ui::PercentDecimals(4294), 2);
  QCOMPARE(ui::PercentDecimals(10000), 2);
  // Five out of a scale of 1000 is 0.5 percent, shown with the one decimal that this scale gets.
  QCOMPARE(QString::fromStdString(ui::PercentCaption("Loss", 5, 1000)), QStringLiteral("Loss 0.5% packets"));
}

void RulesTest::runtimeArgument_data() {
  QTest::addColumn<QString>("argument");
  QTest::addColumn<int>("seconds");  // -1: not the runtime option
  // The mark may be a minus or a slash and the name may be in any case; a bad or empty number
  // still matches and gives 0.
  QTest::newRow("minus") << "-runtime:30" << 30;
  QTest::newRow("slash, capitals") << "/RunTime:10" << 10;
  QTest::newRow("not a number") << "/runtime:x" << 0;
  QTest::newRow("empty number") << "-runtime:" << 0;
  // Without the colon, the mark or the exact name, the word is not the option at all.
  QTest::newRow("no colon") << "-runtime" << -1;
  QTest::newRow("no mark") << "runtime:5" << -1;
  QTest::newRow("longer word") << "-runtimes:5" << -1;
}

void RulesTest::runtimeArgument() {
  QFETCH(QString, argument);
  QFETCH(int, seconds);
  const std::optional<int> value = ui::RuntimeArgument(argument);
  // A missing optional becomes -1, the value the rows use for not the option.
  QCOMPARE(value.value_or(-1), seconds);
}

void RulesTest::switchesAndPaths() {
  // A switch needs its mark and the whole word in any case, so -hidden is not hide.
  QVERIFY(ui::IsSwitch("-QUIT", "quit"));
  QVERIFY(ui::IsSwitch("/Hide", "hide"));
  QVERIFY(!ui::IsSwitch("-hidden", "hide"));
  QVERIFY(!ui::IsSwitch("hide", "hide"));
  // Any word that is not a known switch or the runtime option counts as a profile path, so -hidden
  // and -odd-name.xml load as files, and a leading slash alone does not make a switch.
  QVERIFY(ui::IsProfilePath("profile.xml"));
  QVERIFY(ui::IsProfilePath("-odd-name.xml"));
  QVERIFY(ui::IsProfilePath("-hidden"));
  QVERIFY(ui::IsProfilePath("/etc/linkwarp/profile.xml"));
  QVERIFY(!ui::IsProfilePath("-hide"));
  QVERIFY(!ui::IsProfilePath("/HIDE"));
  QVERIFY(!ui::IsProfilePath("/quit"));
  QVERIFY(!ui::IsProfilePath("-runtime:5"));
}

void RulesTest::handOverWords_data() {
  QTest::addColumn<QString>("text");
  QTest::addColumn<QStringList>("words");
  QTest::newRow("plain") << "linkwarp a.xml b.xml" << QStringList{"linkwarp", "a.xml", "b.xml"};
  // Quotes group blanks into one word and are dropped, and a quote may open in the middle of a
  // word. An unclosed quote runs to the end, and empty words are left out.
  QTest::newRow("quoted space") << "\"/opt/my apps/linkwarp\" \"my profile.xml\""
                                << QStringList{"/opt/my apps/linkwarp", "my profile.xml"};
  QTest::newRow("quote inside a word") << "lw ab\"c d\"e" << QStringList{"lw", "abc de"};
  QTest::newRow("empty words dropped") << "  lw   \"\"  x  " << QStringList{"lw", "x"};
  QTest::newRow("unclosed quote") << "lw \"a b" << QStringList{"lw", "a b"};
}

void RulesTest::handOverWords() {
  QFETCH(QString, text);
  QTEST(ui::SplitHandOverWords(text), "words");
}

void RulesTest::commandLineTravelsAsUtf16() {
  const QStringList arguments = {"/usr/bin/linkwarp", "-runtime:5", "/tmp/über profile.xml"};
  const QString text = ui::JoinCommandLine(arguments);
  const QByteArray bytes = ui::CommandLineBytes(text);
  // The text takes two bytes for each UTF-16 unit plus a two-byte terminator; the ü is one unit
  // like any other letter.
  QCOMPARE(bytes.size(), (text.size() + 1) * 2);
  QCOMPARE(bytes.right(2), QByteArray(2, '\0'));
  QCOMPARE(ui::CommandLineFromBytes(bytes), text);
  // Joining quotes the path that has a blank, so splitting gives back the three arguments.
  QCOMPARE(ui::SplitHandOverWords(ui::CommandLineFromBytes(bytes)), arguments);
}

void RulesTest::byteCountWithDecimalComma() {
  // The build machines carry no compiled locale with a decimal comma; one is compiled here.
  const QString dir = QDir::tempPath() + "/linkwarp-locale-" + QString::number(QCoreApplication::applicationPid());
  QDir().mkpath(dir);
  // localedef writes the compiled locale into the temporary folder, and LOCPATH makes setlocale
  // look there.
  const int built = QProcess::execute("localedef", {"-i", "de_DE", "-f", "UTF-8", dir + "/de_DE.UTF-8"});
  qputenv("LOCPATH", dir.toLocal8Bit());
  const char* previous = std::setlocale(LC_NUMERIC, nullptr);
  // The next setlocale call can overwrite the name it returns, so the name is copied before
  // switching.
  const std::string restore = previous ? previous : "C";
  const bool active = std::setlocale(LC_NUMERIC, "de_DE.UTF-8") != nullptr;
  if (active) {
    // Below 1000 bytes the count stays plain, while 1000 already shows in KB divided by 1024:
    // 1000/1024 is 0.977, printed 0,98.
    QCOMPARE(QString::fromStdString(runner::FormatByteCount(999)), QStringLiteral("999"));
    QCOMPARE(QString::fromStdString(runner::FormatByteCount(1000)), QStringLiteral("0,98 KB"));
    // 1000000/1048576 is 0.954, which gives 0,95 MB; 50 GB is shown as 50,0.
    QCOMPARE(QString::fromStdString(runner::FormatByteCount(1000000)), QStringLiteral("0,95 MB"));
    QCOMPARE(QString::fromStdString(runner::FormatByteCount(1048576)), QStringLiteral("1,00 MB"));
    QCOMPARE(QString::fromStdString(runner::FormatByteCount(50ull << 30)), QStringLiteral("50,0 GB"));
    QCOMPARE(QString::fromStdString(ui::PercentCaption("Loss", 5, 1000)), QStringLiteral("Loss 0,5% packets"));
  }
  std::setlocale(LC_NUMERIC, restore.c_str());
  qunsetenv("LOCPATH");
  QDir(dir).removeRecursively();
  // The check waits until the locale, environment and folder are restored, so a missing locale
  // fails the test without leaving them changed.
  QVERIFY2(active, qPrintable(QStringLiteral("no decimal-comma locale (localedef returned %1)").arg(built)));
}

// Only functions are called, so no application with widgets is needed.
QTEST_GUILESS_MAIN(RulesTest)
#include "RulesTest.moc"
