/*
 * Checks the rate-dialog helpers: that the field validator reports one problem per name/rate pair,
 * that only the row named exactly "Unlimited" is protected from editing, the wording of the
 * removal question, and which combo-box index is picked when the remembered name is present,
 * missing, or the table is empty.
 */
#include <gtest/gtest.h>

#include "config/RateEditing.h"

namespace {

using config::TRateEditProblem;

// One input pair for CheckRateEdit, with the field it should blame and the exact message shown to
// the user. An empty message goes with TRateEditProblem::None.
struct EditCase {
  const char* Name;
  const char* Rate;
  TRateEditProblem::TField Field;
  const char* Message;
};

// The name is checked before the rate. So a blank name with the bad rate "abc" still reports the
// name. A name made only of spaces counts as blank.
TEST(RateEditingTest, EditorReportsTheFirstProblemOnly) {
  const EditCase cases[] = {
      {"", "", TRateEditProblem::Name, "Please enter a name for transfer rate"},
      {"  ", "abc", TRateEditProblem::Name, "Please enter a name for transfer rate"},
      {"Mine", " \t", TRateEditProblem::Rate, "Please enter a name transfer rate in bps"},
      {"Mine", "abc:5000", TRateEditProblem::Rate, "Invalid rate format: abc:5000"},
      {"Mine", "1199", TRateEditProblem::Rate, "Invalid rate value: 1199. Must be between 1200 and 1000000000."},
      {"Mine", " 30000 : 60000 ", TRateEditProblem::None, ""},
      {"Mine", "UNLIMITED:64000", TRateEditProblem::None, ""},
  };
  for (const EditCase& c : cases) {
    const TRateEditProblem problem = config::CheckRateEdit(c.Name, c.Rate);
    EXPECT_EQ(problem.Field, c.Field) << c.Name << " / " << c.Rate;
    EXPECT_EQ(problem.Message, c.Message) << c.Name << " / " << c.Rate;
  }
}

// The user's own "unlimited" row is editable because the check is case-sensitive. Out-of-range
// indices, -1 and one past the end, are refused rather than indexed.
TEST(RateEditingTest, OnlyTheExactUnlimitedEntryIsProtected) {
  config::TShapingRateTable rates;
  rates.AddBuiltInRates();
  rates.Add(config::TShapingRate("unlimited", "64000"));
  rates.Sort();
  const int exact = rates.IndexOfName("Unlimited");
  const int lower = rates.IndexOfName("unlimited");
  ASSERT_GE(exact, 0);
  ASSERT_GE(lower, 0);
  EXPECT_FALSE(config::CanEditRate(rates, exact));
  EXPECT_TRUE(config::CanEditRate(rates, lower));
  EXPECT_FALSE(config::CanEditRate(rates, -1));
  EXPECT_FALSE(config::CanEditRate(rates, static_cast<int>(rates.Count())));
}

TEST(RateEditingTest, RemoveQuestionQuotesTheName) {
  EXPECT_EQ(config::RemoveRateQuestion(config::TShapingRate("384 Kbps (DSL)", "384000")),
            "Remove '384 Kbps (DSL)' ?");
}

// A remembered name that is absent falls back to the "Unlimited" row.
TEST(RateEditingTest, RateBoxKeepsTheRememberedNameElseUnlimited) {
  config::TShapingRateTable rates;
  rates.AddBuiltInRates();
  rates.Sort();
  EXPECT_EQ(config::RateBoxSelection(rates, "384 Kbps (DSL)"), rates.IndexOfName("384 Kbps (DSL)"));
  EXPECT_EQ(config::RateBoxSelection(rates, "gone"), rates.IndexOfName("Unlimited"));
  // With no "Unlimited" row, the fallback is index 0. After sorting, that is "a".
  config::TShapingRateTable withoutUnlimited;
  withoutUnlimited.Add(config::TShapingRate("b", "64000"));
  withoutUnlimited.Add(config::TShapingRate("a", "64000"));
  withoutUnlimited.Sort();
  EXPECT_EQ(config::RateBoxSelection(withoutUnlimited, "gone"), 0);
  // An empty table has no row to select, so the result is -1.
  EXPECT_EQ(config::RateBoxSelection(config::TShapingRateTable{}, "Unlimited"), -1);
}

}  // namespace
