#include <QtTest>

#include "ui/ActionRules.h"
#include "ui/Captions.h"

class RulesTest : public QObject {
  Q_OBJECT
 private slots:
  void ordinalSuffix();
};

void RulesTest::ordinalSuffix() { QCOMPARE(QString::fromStdString(ui::OrdinalSuffix(3)), QStringLiteral("rd")); }

QTEST_GUILESS_MAIN(RulesTest)
#include "RulesTest.moc"
