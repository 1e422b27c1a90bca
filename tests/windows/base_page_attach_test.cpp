// Attach, Detach and Check connection against the test server, with real database files.
#include <QDir>

#include "base_page_fixture.h"
#include "shell/server_connection.h"

namespace quorvel::testing {
namespace {

class BasePageAttachTest : public BasePageTest {
 protected:
  void FillAttachBoxes(const QString& mdf, const QString& ldf, const QString& name) {
    Box("txtPathMDF")->setText(mdf);
    Box("txtPathLDF")->setText(ldf);
    Box("txtBaseName")->setText(name);
  }
};

TEST_F(BasePageAttachTest, AttachesSamplePairUnderNewName) {
  const auto pair = SamplePair("Harvix");
  const QString mdf = QString::fromStdString(pair.mdf);
  const QString ldf = QString::fromStdString(pair.ldf);
  AppSettings().BaseName = "pubs";
  OpenPage();
  FillAttachBoxes("  " + mdf + " ", " " + ldf, " Fresh ");
  CountListingsAtMessages();
  Click("cmdAttach");

  ExpectMessage("Ok!", MessageIcon::kNone);
  EXPECT_EQ(OnlyMessage().pointer_while_shown, Pointer::kDefault);
  EXPECT_EQ(Box("txtPathMDF")->text(), mdf);
  EXPECT_EQ(Box("txtPathLDF")->text(), ldf);
  EXPECT_EQ(Box("txtBaseName")->text(), "Fresh");
  EXPECT_EQ(BasePage().ChosenPathMDF, mdf);
  EXPECT_EQ(BasePage().ChosenPathLDF, ldf);
  EXPECT_EQ(AppSettings().BaseName, "Fresh");

  const auto attached = (*server_)->FindDatabase("Fresh");
  ASSERT_TRUE(attached.has_value());
  EXPECT_EQ(QDir::cleanPath(QString::fromStdString(attached->data_file)), QDir::cleanPath(mdf));
  EXPECT_EQ(QDir::cleanPath(QString::fromStdString(attached->log_file)), QDir::cleanPath(ldf));
  EXPECT_TRUE(ComboEntries().contains("Fresh"));
  // The duplicate test listed the databases before the outcome, the refill after it.
  EXPECT_EQ(listings_at_message_, QList<int>{1});
  EXPECT_EQ(SentCount("sp_databases"), 2);
  // The refill keeps the entry that was selected; the new database is only listed.
  EXPECT_EQ(Combo()->currentText(), "pubs");
  EXPECT_EQ(SentCount("sp_attach_db"), 1);
  // The hourglass only around the attach itself, then for the refill.
  EXPECT_EQ(recorder_->pointer_changes, (QList<Pointer>{Pointer::kHourglass, Pointer::kDefault,
                                                        Pointer::kHourglass, Pointer::kDefault}));
}

TEST_F(BasePageAttachTest, NamesAndPathsWithQuotesAndBracketsArriveWhole) {
  const QString folder = server_->ScratchDir() + "/it's [data]";
  ASSERT_TRUE(QDir().mkpath(folder));
  const auto pair = (*server_)->WriteSampleDatabaseFiles("Odd", folder.toStdString());
  const QString name = "a]b'c [x]";
  OpenPage();
  FillAttachBoxes(QString::fromStdString(pair.mdf), QString::fromStdString(pair.ldf), name);
  Click("cmdAttach");
  ExpectMessage("Ok!", MessageIcon::kNone);
  ASSERT_TRUE(OnServer(name));
  EXPECT_TRUE(ComboEntries().contains(name));

  recorder_->Clear();
  Select(name);
  Click("cmdDetach");
  ExpectMessage("Ok!", MessageIcon::kNone);
  EXPECT_FALSE(OnServer(name));
}

// Each check in its turn: the first that fails ends Attach, and the boxes after it keep their
// spaces because they have not been trimmed yet.
TEST_F(BasePageAttachTest, RefusesInOrderAndSendsNoAttach) {
  const auto pair = SamplePair("Harvix");
  const QString mdf = QString::fromStdString(pair.mdf);
  const QString ldf = QString::fromStdString(pair.ldf);
  const QString missing_ldf = server_->ScratchDir() + "/missing.LDF";
  struct RefusalRow {
    const char* label;
    QString mdf, ldf, name;
    QString message;
    const char* focus;
    bool select_all;
    QString ldf_after, name_after;
  };
  const RefusalRow rows[] = {
      {"empty mdf", "", " x ", " y ", "File  not found!", "txtPathMDF", true, " x ", " y "},
      {"spaces mdf", "    ", " x ", " y ", "File  not found!", "txtPathMDF", true, " x ", " y "},
      {"missing mdf", " /nowhere/x.MDF ", " x ", " y ", "File /nowhere/x.MDF not found!",
       "txtPathMDF", true, " x ", " y "},
      {"folder as mdf", server_->ScratchDir(), " x ", " y ",
       "File " + server_->ScratchDir() + " not found!", "txtPathMDF", true, " x ", " y "},
      {"missing ldf", mdf, " " + missing_ldf + " ", " y ", "File " + missing_ldf + " not found!",
       "txtPathLDF", true, missing_ldf, " y "},
      {"empty name", mdf, ldf, "", "Base Name not found!", "txtBaseName", false, ldf, ""},
      {"spaces name", mdf, ldf, "     ", "Base Name not found!", "txtBaseName", false, ldf, ""},
      {"duplicate", mdf, ldf, " pubs ", "Duplicate Base Name in Server!", "txtBaseName", true, ldf,
       "pubs"},
  };
  for (const RefusalRow& row : rows) {
    SCOPED_TRACE(row.label);
    AppSettings().BaseName = "Harvix";
    ResetBasePageForTest();
    OpenPage();
    FillAttachBoxes(row.mdf, row.ldf, row.name);
    Click("cmdAttach");
    ExpectMessage(row.message, MessageIcon::kExclamation);
    ExpectFocus(Box(row.focus), row.select_all);
    EXPECT_EQ(Box("txtPathMDF")->text(), row.mdf.trimmed());
    EXPECT_EQ(Box("txtPathLDF")->text(), row.ldf_after);
    EXPECT_EQ(Box("txtBaseName")->text(), row.name_after);
    // A path checked is kept as the page value even when it is refused; one not reached is not.
    const bool ldf_reached = std::string(row.focus) != "txtPathMDF";
    EXPECT_EQ(BasePage().ChosenPathMDF, row.mdf.trimmed());
    EXPECT_EQ(BasePage().ChosenPathLDF, ldf_reached ? row.ldf_after : QString());
    EXPECT_EQ(SentCount("sp_attach_db"), 0);
    // No refusal shows the hourglass or refills the list.
    EXPECT_TRUE(recorder_->pointer_changes.isEmpty());
    EXPECT_EQ(SentCount("sp_databases"), row.message.startsWith("Duplicate") ? 1 : 0);
    // The duplicate is found only after the name has been taken into the settings.
    EXPECT_EQ(AppSettings().BaseName,
              QString(row.message.startsWith("Duplicate") ? "pubs" : "Harvix"));
  }
  // The whole text of a refused box ends up selected once the queued keys are delivered.
  OpenPage();
  FillAttachBoxes(" /nowhere/y.MDF", "", "");
  Click("cmdAttach");
  QTRY_COMPARE(Box("txtPathMDF")->selectedText(), QString("/nowhere/y.MDF"));
}

TEST_F(BasePageAttachTest, ServerRefusalShowsErrorBoxAndRefills) {
  const QString junk_mdf = server_->ScratchDir() + "/junk.mdf";
  const QString junk_ldf = server_->ScratchDir() + "/junk.ldf";
  WriteFile(junk_mdf, "this is no database file");
  WriteFile(junk_ldf, "nor is this");
  OpenPage();
  FillAttachBoxes(junk_mdf, junk_ldf, "Junk");
  CountListingsAtMessages();
  Click("cmdAttach");

  const RecordedMessage message = OnlyMessage();
  EXPECT_TRUE(message.text.startsWith("Error N 5172\r\n")) << message.text.toStdString();
  EXPECT_TRUE(message.text.contains("is not a valid database file header"));
  EXPECT_EQ(message.icon, MessageIcon::kExclamation);
  EXPECT_EQ(message.pointer_while_shown, Pointer::kDefault);
  EXPECT_FALSE(OnServer("Junk"));
  EXPECT_EQ(AppSettings().BaseName, "Junk");
  // The duplicate test and the refill each list the databases once, the refill after the box.
  EXPECT_EQ(SentCount("sp_databases"), 2);
  EXPECT_EQ(listings_at_message_, QList<int>{1});
  EXPECT_EQ(recorder_->CurrentPointer(), Pointer::kDefault);
}

TEST_F(BasePageAttachTest, ZeroRecordsAffectedReportsErrorButListsTheDatabase) {
  const auto pair = SamplePair("Harvix");
  (*server_)->InjectFault(CountFault("sp_attach_db", 0));
  OpenPage();
  FillAttachBoxes(QString::fromStdString(pair.mdf), QString::fromStdString(pair.ldf), "Counted");
  Click("cmdAttach");
  ExpectMessage("Error!", MessageIcon::kNone);
  EXPECT_TRUE(OnServer("Counted"));
  EXPECT_TRUE(ComboEntries().contains("Counted"));
}

// The duplicate test reports its own failure and lets the attach go on.
TEST_F(BasePageAttachTest, FailedDuplicateTestStillAttaches) {
  const auto pair = SamplePair("Harvix");
  OpenPage();
  FillAttachBoxes(QString::fromStdString(pair.mdf), QString::fromStdString(pair.ldf), "Unlisted");
  (*server_)->InjectFault(FailFault("sp_databases", 50000, "list refused"));
  Click("cmdAttach");
  ASSERT_EQ(recorder_->messages.size(), 2);
  EXPECT_EQ(recorder_->messages[0].text, "Error N 50000\r\nlist refused");
  EXPECT_EQ(recorder_->messages[0].icon, MessageIcon::kExclamation);
  // The duplicate test runs before the hourglass.
  EXPECT_EQ(recorder_->messages[0].pointer_while_shown, Pointer::kDefault);
  EXPECT_EQ(recorder_->messages[1].text, "Ok!");
  EXPECT_TRUE(OnServer("Unlisted"));
  EXPECT_TRUE(ComboEntries().contains("Unlisted"));
}

TEST_F(BasePageAttachTest, DetachTakesTheDatabaseOffAndLeavesItsFiles) {
  const auto pair = SamplePair("Harvix");
  const QString mdf = QString::fromStdString(pair.mdf);
  const QString ldf = QString::fromStdString(pair.ldf);
  OpenPage();
  FillAttachBoxes(mdf, ldf, "Twice");
  Click("cmdAttach");
  ASSERT_TRUE(OnServer("Twice"));

  recorder_->Clear();
  (*server_)->ClearStatementLog();
  Select("Twice");
  CountListingsAtMessages();
  Click("cmdDetach");
  ExpectMessage("Ok!", MessageIcon::kNone);
  EXPECT_EQ(OnlyMessage().pointer_while_shown, Pointer::kDefault);
  EXPECT_FALSE(OnServer("Twice"));
  EXPECT_FALSE(ComboEntries().contains("Twice"));
  // The refill comes after the outcome; the selected name is gone, so it selects the first entry.
  EXPECT_EQ(listings_at_message_, QList<int>{0});
  EXPECT_EQ(SentCount("sp_databases"), 1);
  EXPECT_EQ(Combo()->currentIndex(), 0);
  EXPECT_TRUE(QFile::exists(mdf));
  EXPECT_TRUE(QFile::exists(ldf));
  EXPECT_EQ(recorder_->pointer_changes, (QList<Pointer>{Pointer::kHourglass, Pointer::kDefault,
                                                        Pointer::kHourglass, Pointer::kDefault}));

  // The files are free again and can be attached once more.
  recorder_->Clear();
  FillAttachBoxes(mdf, ldf, "Again");
  Click("cmdAttach");
  ExpectMessage("Ok!", MessageIcon::kNone);
  EXPECT_TRUE(OnServer("Again"));
}

TEST_F(BasePageAttachTest, DetachRefusedWhileInUseShowsErrorBoxWithoutRefill) {
  (*server_)->AddSimulatedSession("WS-BUSY", std::string("pubs"));
  OpenPage();
  Select("pubs");
  Click("cmdDetach");
  const RecordedMessage message = OnlyMessage();
  EXPECT_TRUE(message.text.startsWith("Error N 3703\r\n")) << message.text.toStdString();
  EXPECT_TRUE(message.text.contains("Cannot detach the database 'pubs'"));
  EXPECT_EQ(message.icon, MessageIcon::kExclamation);
  EXPECT_EQ(message.pointer_while_shown, Pointer::kDefault);
  EXPECT_TRUE(OnServer("pubs"));
  EXPECT_EQ(SentCount("sp_databases"), 0);
  EXPECT_EQ(recorder_->pointer_changes, (QList<Pointer>{Pointer::kHourglass, Pointer::kDefault}));
}

TEST_F(BasePageAttachTest, DetachWithNothingSelectedSendsTheEmptyName) {
  OpenPage();
  Combo()->setCurrentIndex(-1);
  Click("cmdDetach");
  const RecordedMessage message = OnlyMessage();
  EXPECT_TRUE(message.text.startsWith("Error N 15010\r\n")) << message.text.toStdString();
  EXPECT_EQ(SentCount("sp_detach_db ''"), 1);
  EXPECT_EQ(SentCount("sp_databases"), 0);
}

TEST_F(BasePageAttachTest, DetachReportingAnyCountButMinusOneIsAnError) {
  for (const int32_t count : {0, 1}) {
    SCOPED_TRACE(count);
    const std::string name = "Count" + std::to_string(count);
    const auto pair = SamplePair(name);
    OpenPage();
    FillAttachBoxes(QString::fromStdString(pair.mdf), QString::fromStdString(pair.ldf),
                    QString::fromStdString(name));
    Click("cmdAttach");
    recorder_->Clear();
    (*server_)->InjectFault(CountFault("sp_detach_db", count));
    Select(QString::fromStdString(name));
    Click("cmdDetach");
    ExpectMessage("Error!", MessageIcon::kNone);
    EXPECT_FALSE(OnServer(QString::fromStdString(name)));
    EXPECT_FALSE(ComboEntries().contains(QString::fromStdString(name)));
  }
}

TEST_F(BasePageAttachTest, CheckConnectionListsWorkstationsOrReportsNone) {
  (*server_)->AddSimulatedSession("WS-A", std::string("pubs"));
  (*server_)->AddSimulatedSession("  WS-B  ", std::string("pubs"));
  (*server_)->AddSimulatedSession("WS-C", std::string("Northwind"));
  OpenPage();
  Select("pubs");
  Click("cmdCheckConnect");
  ExpectMessage("Connections to pubs\r\nWS-A\r\nWS-B\r\n", MessageIcon::kExclamation);

  recorder_->Clear();
  Select("model");
  Click("cmdCheckConnect");
  ExpectMessage("Ok!\r\nConnection not found!", MessageIcon::kInformation);

  // Nobody uses a database with an empty name.
  recorder_->Clear();
  Combo()->setCurrentIndex(-1);
  Click("cmdCheckConnect");
  ExpectMessage("Ok!\r\nConnection not found!", MessageIcon::kInformation);
  EXPECT_TRUE(recorder_->pointer_changes.isEmpty());
  EXPECT_EQ(SentCount("sp_databases"), 0);
}

// A census that fails is reported as any failure is, never as "nobody is connected".
TEST_F(BasePageAttachTest, CheckConnectionReportsAFailedCensusAndNoOk) {
  (*server_)->AddSimulatedSession("WS-A", std::string("pubs"));
  OpenPage();
  Select("pubs");
  (*server_)->InjectFault(FailFault("sp_who", 50321, "census refused"));
  Click("cmdCheckConnect");
  ExpectMessage("Error N 50321\r\ncensus refused", MessageIcon::kExclamation);
  EXPECT_TRUE(recorder_->pointer_changes.isEmpty());

  recorder_->Clear();
  (*server_)->InjectFault(DropFault("sp_who"));
  Click("cmdCheckConnect");
  const RecordedMessage lost = OnlyMessage();
  EXPECT_TRUE(lost.text.startsWith("Error N ")) << lost.text.toStdString();
  EXPECT_FALSE(lost.text.contains("Ok!")) << lost.text.toStdString();
  EXPECT_EQ(lost.icon, MessageIcon::kExclamation);
}

}  // namespace
}  // namespace quorvel::testing
