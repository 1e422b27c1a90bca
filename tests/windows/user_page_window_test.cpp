// The User page against a real quorvel-testserver over ODBC: its layout and starting state, the
// login list, and Create User with its checks, messages and effects on the server.
#include <gtest/gtest.h>

#include <QApplication>
#include <QComboBox>
#include <QDir>
#include <QGroupBox>
#include <QLabel>
#include <QLineEdit>
#include <QPixmap>
#include <QPushButton>
#include <QTest>
#include <algorithm>
#include <functional>
#include <memory>

#include "databases/catalogue.h"
#include "logins/user_page.h"
#include "logins/user_statements.h"
#include "shell/app_settings.h"
#include "shell/connection_string.h"
#include "shell/controls.h"
#include "shell/data_access.h"
#include "shell/server_connection.h"
#include "shell/twips.h"
#include "support/recorder_ui_services.h"
#include "support/server_fixture.h"

namespace quorvel {
namespace {

using testing::InProcessServer;
using testing::RecorderUiServices;

constexpr char kSaPassword[] = "Adm1n-pw";

quorvel_testserver::ServerOptions TestServerOptions() {
  quorvel_testserver::ServerOptions options;
  options.sa_password = kSaPassword;
  return options;
}

class UserPageTest : public ::testing::Test {
 public:
  void SetUp() override {
    testing::ResetProgramState();
    recorder_ = &testing::InstallRecorder();
    server_ = std::make_unique<InProcessServer>(TestServerOptions());
    ASSERT_NE(server_->server(), nullptr);
    ASSERT_TRUE(testing::ConnectTo(*server_));
    recorder_->Clear();
  }

  void TearDown() override {
    page_.reset();
    host_.reset();
    testing::ResetProgramState();
  }

  // A fresh page, loaded, shown and active, inside a host as the main window's client area
  // holds it.
  frmUser& OpenPage() {
    page_.reset();
    if (!host_) {
      host_ = std::make_unique<QWidget>();
      host_->resize(TwipsRect(0, 0, 12000, 8000).size());
      host_->show();
      host_->activateWindow();
      EXPECT_TRUE(QTest::qWaitForWindowActive(host_.get()));
    }
    page_ = std::make_unique<frmUser>(host_.get());
    page_->Load();
    page_->show();
    return *page_;
  }

  template <typename Control>
  Control* Find(const char* name) const {
    Control* control = page_->findChild<Control*>(QLatin1String(name));
    EXPECT_NE(control, nullptr) << name;
    return control;
  }
  // The member of the control array fLogin at that index.
  QGroupBox* Frame(int index) const {
    for (QGroupBox* frame : page_->findChildren<QGroupBox*>(QStringLiteral("fLogin"))) {
      if (ControlIndex(frame) == index) return frame;
    }
    return nullptr;
  }
  QLineEdit* LoginBox() const { return Find<QLineEdit>("txtUserLogin"); }
  QLineEdit* PasswordBox() const { return Find<QLineEdit>("txtUserPassword"); }
  QComboBox* RoleList() const { return Find<QComboBox>("cmbRole"); }
  QComboBox* BaseList() const { return Find<QComboBox>("cmbBase"); }
  QComboBox* LoginList() const { return Find<QComboBox>("cmbLogin"); }

  void Fill(const QString& login, const QString& password) {
    LoginBox()->setText(login);
    PasswordBox()->setText(password);
  }
  void SelectBase(const QString& name) {
    const int index = BaseList()->findText(name, Qt::MatchExactly);
    ASSERT_GE(index, 0) << name.toStdString();
    BaseList()->setCurrentIndex(index);
  }
  void SelectRole(const QString& role) {
    const int index = RoleList()->findText(role, Qt::MatchExactly);
    ASSERT_GE(index, 0) << role.toStdString();
    RoleList()->setCurrentIndex(index);
  }
  void ClickCreateUser() { QTest::mouseClick(Find<QPushButton>("cmdCreateUser"), Qt::LeftButton); }

  QStringList MessageTexts() const {
    QStringList texts;
    for (const testing::RecordedMessage& message : recorder_->messages) texts.append(message.text);
    return texts;
  }
  // A plain outcome or refusal: the text, no icon, the program's title.
  void ExpectPlainMessage(int index, const QString& text) const {
    ASSERT_GT(recorder_->messages.size(), index) << text.toStdString();
    const testing::RecordedMessage& message = recorder_->messages.at(index);
    EXPECT_EQ(message.text.toStdString(), text.toStdString());
    EXPECT_EQ(message.caption.toStdString(), "Quorvel");
    EXPECT_EQ(message.icon, MessageIcon::kNone);
  }
  void ExpectErrorBox(int index, int number) const {
    ASSERT_GT(recorder_->messages.size(), index);
    const testing::RecordedMessage& message = recorder_->messages.at(index);
    EXPECT_TRUE(message.text.startsWith(QStringLiteral("Error N %1\r\n").arg(number)))
        << message.text.toStdString();
    EXPECT_EQ(message.icon, MessageIcon::kExclamation);
    EXPECT_EQ(message.caption.toStdString(), "Quorvel");
  }

  int StatementsContaining(const std::string& text) const {
    const std::vector<std::string> log = (*server_)->StatementLog();
    return static_cast<int>(std::count_if(log.begin(), log.end(), [&](const std::string& s) {
      return s.find(text) != std::string::npos;
    }));
  }

  // Whether a fresh connection of its own logs in to the test server with this login.
  bool LogsIn(const QString& login, const QString& password) const {
    Connection connection;
    connection.SetConnectionTimeout(10);
    connection.SetConnectionString(
        QStringLiteral("Provider=SQLOLEDB.1;Password=%1;User ID=%2;Initial Catalog=master;"
                       "Data Source=%3")
            .arg(QuoteConnectionValue(password), QuoteConnectionValue(login),
                 server_->DataSource()));
    const Status opened = connection.Open();
    connection.Close();
    return opened.ok();
  }

  std::string DatabaseWithPrefix(const std::string& prefix) const {
    for (const auto& database : (*server_)->Databases()) {
      if (database.name.rfind(prefix, 0) == 0) return database.name;
    }
    ADD_FAILURE() << "no database named " << prefix << "...";
    return {};
  }

  RecorderUiServices* recorder_ = nullptr;
  std::unique_ptr<InProcessServer> server_;
  std::unique_ptr<QWidget> host_;
  std::unique_ptr<frmUser> page_;
};

struct Placement {
  const char* name;
  const char* parent;  // "frmUser", "fLogin0" or "fLogin1"
  int left, top, width, height;
  const char* caption;  // labels, frames and buttons
  bool bold;
};

TEST_F(UserPageTest, LaysOutEveryControlAtItsPlaceWithItsFontAndCaption) {
  frmUser& page = OpenPage();
  EXPECT_EQ(page.objectName().toStdString(), "frmUser");
  EXPECT_EQ(page.geometry(), TwipsRect(0, 0, 11700, 7800));
  EXPECT_EQ(page.font().family(), ProgramFont().family());
  EXPECT_DOUBLE_EQ(page.font().pointSizeF(), 9.75);

  const QList<QGroupBox*> frames = page.findChildren<QGroupBox*>(QStringLiteral("fLogin"));
  ASSERT_EQ(frames.size(), 2);
  ASSERT_NE(Frame(0), nullptr);
  ASSERT_NE(Frame(1), nullptr);
  EXPECT_EQ(ControlIndex(Frame(0)), 0);
  EXPECT_EQ(ControlIndex(Frame(1)), 1);
  auto parent_of = [&](const char* name) -> QWidget* {
    if (std::string(name) == "fLogin0") return Frame(0);
    if (std::string(name) == "fLogin1") return Frame(1);
    return &page;
  };

  const Placement placements[] = {
      {"Label1", "frmUser", 240, 120, 11175, 375, "User", true},
      {"Label4", "fLogin0", 120, 240, 615, 360, "Login", true},
      {"txtUserLogin", "fLogin0", 720, 240, 1695, 360, nullptr, false},
      {"Label5", "fLogin0", 2520, 240, 975, 360, "Password", true},
      {"txtUserPassword", "fLogin0", 3480, 240, 1935, 360, nullptr, false},
      {"Label6", "fLogin0", 5640, 240, 495, 360, "Role", true},
      {"cmbRole", "fLogin0", 6120, 240, 2295, 360, nullptr, true},
      {"Label7", "fLogin0", 8640, 240, 495, 360, "Base", true},
      {"cmbBase", "fLogin0", 9120, 240, 2175, 360, nullptr, true},
      {"cmdCreateUser", "fLogin0", 4800, 720, 2055, 375, "Create User", true},
      {"Label9", "fLogin1", 120, 240, 615, 360, "Login", true},
      {"cmbLogin", "fLogin1", 1080, 240, 2295, 360, nullptr, true},
      {"cmdDelLogin", "fLogin1", 3600, 240, 2055, 375, "Delete Login", true},
      {"Label8", "fLogin1", 120, 720, 975, 360, "Password", true},
      {"Text1", "fLogin1", 1080, 720, 2295, 360, nullptr, false},
      {"cmdChangePassword", "fLogin1", 3600, 720, 2055, 375, "Change Password", true},
  };
  for (const Placement& p : placements) {
    SCOPED_TRACE(p.name);
    QWidget* control = page.findChild<QWidget*>(QLatin1String(p.name));
    ASSERT_NE(control, nullptr);
    EXPECT_EQ(control->parentWidget(), parent_of(p.parent));
    EXPECT_EQ(control->geometry(), TwipsRect(p.left, p.top, p.width, p.height));
    EXPECT_TRUE(control->isVisible());
    EXPECT_TRUE(control->isEnabled());
    EXPECT_EQ(control->font().family(), ProgramFont().family());
    EXPECT_EQ(control->font().bold(), p.bold);
    const double size = std::string(p.name) == "Label1" ? 14.25 : 9.75;
    EXPECT_DOUBLE_EQ(control->font().pointSizeF(), size);
    if (p.caption == nullptr) continue;
    if (auto* label = qobject_cast<QLabel*>(control)) {
      EXPECT_EQ(label->text().toStdString(), p.caption);
    } else if (auto* button = qobject_cast<QPushButton*>(control)) {
      EXPECT_EQ(button->text().toStdString(), p.caption);
    }
  }
  EXPECT_TRUE(Find<QLabel>("Label1")->alignment() & Qt::AlignHCenter);

  const QRect frame_places[] = {TwipsRect(120, 600, 11415, 1215),
                                TwipsRect(120, 2040, 11415, 1215)};
  for (int i = 0; i < 2; ++i) {
    EXPECT_EQ(Frame(i)->title().toStdString(), "New Login");
    EXPECT_EQ(Frame(i)->geometry(), frame_places[i]);
    EXPECT_FALSE(Frame(i)->font().bold());
  }

  for (const char* name : {"txtUserLogin", "txtUserPassword", "Text1"}) {
    EXPECT_EQ(Find<QLineEdit>(name)->maxLength(), 15) << name;
  }
  EXPECT_EQ(LoginBox()->echoMode(), QLineEdit::Normal);
  for (const char* name : {"txtUserPassword", "Text1"}) {
    QLineEdit* box = Find<QLineEdit>(name);
    EXPECT_EQ(box->echoMode(), QLineEdit::Password) << name;
    EXPECT_EQ(box->style()->styleHint(QStyle::SH_LineEdit_PasswordCharacter, nullptr, box), '*')
        << name;
  }
  for (const char* name : {"cmbRole", "cmbBase", "cmbLogin"}) {
    EXPECT_FALSE(Find<QComboBox>(name)->isEditable()) << name;
  }
}

TEST_F(UserPageTest, StartsWithSysadminTheFirstDatabaseTheDefaultsAndTheServersLogins) {
  OpenPage();
  const char* roles[] = {"sysadmin",     "securityadmin", "serveradmin", "setupadmin",
                         "processadmin", "diskadmin",     "dbcreator",   "bulkadmin"};
  ASSERT_EQ(RoleList()->count(), 8);
  for (int i = 0; i < 8; ++i) {
    EXPECT_EQ(RoleList()->itemText(i).toStdString(), roles[i]);
    EXPECT_EQ(RoleList()->itemData(i).toInt(), i + 1);
  }
  EXPECT_EQ(RoleList()->currentIndex(), 0);
  EXPECT_EQ(RoleList()->currentText().toStdString(), "sysadmin");

  ASSERT_TRUE(DatabaseNames().has_value());
  EXPECT_EQ(BaseList()->count(), DatabaseNames()->size());
  EXPECT_EQ(BaseList()->currentIndex(), 0);
  EXPECT_EQ(BaseList()->currentText(), DatabaseNames()->first());

  EXPECT_EQ(LoginBox()->text().toStdString(), "tevra_prog");
  EXPECT_TRUE(PasswordBox()->text().isEmpty());
  EXPECT_TRUE(Find<QLineEdit>("Text1")->text().isEmpty());

  // The login list holds the query's rows in the order the server sent them, the first selected.
  EXPECT_EQ(StatementsContaining(LoginQuery().toStdString()), 1);
  Result<std::unique_ptr<Recordset>> rows = ServerConnection()->Execute(LoginQuery());
  ASSERT_TRUE(rows.ok());
  QStringList expected;
  for (; !(*rows)->Eof(); (*rows)->MoveNext()) {
    expected.append((*rows)->Field(QStringLiteral("loginname")).value().toString());
  }
  ASSERT_GE(expected.size(), 2);
  QStringList shown;
  for (int i = 0; i < LoginList()->count(); ++i) shown.append(LoginList()->itemText(i));
  EXPECT_EQ(shown, expected);
  EXPECT_EQ(LoginList()->currentIndex(), 0);

  EXPECT_TRUE(recorder_->messages.isEmpty());
  EXPECT_EQ(recorder_->CurrentPointer(), Pointer::kDefault);
}

TEST_F(UserPageTest, CreatesALoginThatLogsInWithItsPasswordRoleAndDefaultDatabase) {
  OpenPage();
  const int logins_shown = LoginList()->count();
  Fill("newbie", "S3cret");
  SelectRole("dbcreator");
  SelectBase("pubs");
  ClickCreateUser();

  EXPECT_EQ(MessageTexts(), QStringList{"Ok!"});
  ExpectPlainMessage(0, "Ok!");
  EXPECT_EQ(recorder_->messages.at(0).pointer_while_shown, Pointer::kDefault);
  const auto login = (*server_)->FindLogin("newbie");
  ASSERT_TRUE(login.has_value());
  EXPECT_EQ(login->default_database, "pubs");
  EXPECT_EQ(login->xstatus & 1024u, 1024u);
  EXPECT_EQ(login->xstatus & 16u, 0u);
  EXPECT_TRUE(LogsIn("newbie", "S3cret"));
  EXPECT_FALSE(LogsIn("newbie", "wrong"));
  EXPECT_EQ(StatementsContaining("sp_addsrvrolemember @loginame = N'newbie', @rolename = "
                                 "N'dbcreator'"),
            1);
  EXPECT_EQ(AppSettings().UserLogin.toStdString(), "newbie");
  EXPECT_EQ(AppSettings().UserPassword.toStdString(), "S3cret");

  // The list is not read again after a creation; the next opening shows the new login.
  EXPECT_EQ(LoginList()->count(), logins_shown);
  EXPECT_EQ(LoginList()->findText("newbie"), -1);
  EXPECT_EQ(StatementsContaining(LoginQuery().toStdString()), 1);
  EXPECT_EQ(recorder_->CurrentPointer(), Pointer::kDefault);
  OpenPage();
  EXPECT_EQ(LoginList()->count(), logins_shown + 1);
  EXPECT_GE(LoginList()->findText("newbie"), 0);
  EXPECT_EQ(LoginBox()->text().toStdString(), "newbie");
  EXPECT_EQ(PasswordBox()->text().toStdString(), "S3cret");
}

TEST_F(UserPageTest, TrimsSpacesAroundLoginAndPasswordAndWritesThemBack) {
  OpenPage();
  Fill("  ann lee  ", "   pass word ");
  SelectBase("pubs");
  ClickCreateUser();
  EXPECT_EQ(LoginBox()->text().toStdString(), "ann lee");
  EXPECT_EQ(PasswordBox()->text().toStdString(), "pass word");
  ExpectPlainMessage(0, "Ok!");
  EXPECT_TRUE((*server_)->FindLogin("ann lee").has_value());
  EXPECT_FALSE((*server_)->FindLogin("  ann lee  ").has_value());
  EXPECT_TRUE(LogsIn("ann lee", "pass word"));
}

struct UnusualValues {
  const char* label;
  QString login;
  QString password;
  std::string database_prefix;  // "" keeps the first database
};

TEST_F(UserPageTest, QuotesSpacesAndNonAsciiLettersReachTheServerUnchanged) {
  const UnusualValues cases[] = {
      {"quote in the login", "O'Hara", "pw", ""},
      {"quote in the password", "quoted_pw", "it's'", ""},
      {"quote in the database", "quoted_db", "pw", "Bob's db"},
      {"non-ASCII letters", QString::fromUtf8("Jörg Łoś"), QString::fromUtf8("пароль ñ"), ""},
  };
  for (const UnusualValues& c : cases) {
    if (!c.database_prefix.empty()) (*server_)->AddBulkDatabases(1, c.database_prefix);
  }
  for (const UnusualValues& c : cases) {
    SCOPED_TRACE(c.label);
    recorder_->Clear();
    OpenPage();
    Fill(c.login, c.password);
    std::string database = BaseList()->currentText().toStdString();
    if (!c.database_prefix.empty()) {
      database = DatabaseWithPrefix(c.database_prefix);
      SelectBase(QString::fromStdString(database));
    }
    ClickCreateUser();
    EXPECT_EQ(MessageTexts(), QStringList{"Ok!"});
    const auto login = (*server_)->FindLogin(c.login.toStdString());
    ASSERT_TRUE(login.has_value());
    EXPECT_EQ(login->default_database, database);
    EXPECT_TRUE((*server_)->CheckPassword(c.login.toStdString(), c.password.toStdString()));
    EXPECT_TRUE(LogsIn(c.login, c.password));
  }
}

TEST_F(UserPageTest, AnEmptyPasswordIsSentAsAnEmptyStringWithoutWarning) {
  OpenPage();
  Fill("nopass", "");
  ClickCreateUser();
  EXPECT_EQ(MessageTexts(), QStringList{"Ok!"});
  // The server's log masks the password; what it stored shows the empty string arrived.
  EXPECT_EQ(StatementsContaining("sp_addlogin @loginame = N'nopass', @passwd = "), 1);
  EXPECT_TRUE((*server_)->CheckPassword("nopass", ""));
  EXPECT_TRUE(LogsIn("nopass", ""));
  EXPECT_TRUE(AppSettings().UserPassword.isEmpty());
}

TEST_F(UserPageTest, ValuesLongerThanFifteenCharactersAreCutAndUsedCut) {
  AppSettings().UserLogin = "abcdefghijklmnopqrst";
  AppSettings().UserPassword = "PPPPPQQQQQRRRRRSSSSS";
  OpenPage();
  EXPECT_EQ(LoginBox()->text().toStdString(), "abcdefghijklmno");
  EXPECT_EQ(PasswordBox()->text().toStdString(), "PPPPPQQQQQRRRRR");
  // Typing stops at the limit too.
  QLineEdit* lower_password = Find<QLineEdit>("Text1");
  QTest::keyClicks(lower_password, "0123456789abcdefghij");
  EXPECT_EQ(lower_password->text().toStdString(), "0123456789abcde");

  ClickCreateUser();
  ExpectPlainMessage(0, "Ok!");
  EXPECT_TRUE((*server_)->FindLogin("abcdefghijklmno").has_value());
  EXPECT_TRUE((*server_)->CheckPassword("abcdefghijklmno", "PPPPPQQQQQRRRRR"));
  EXPECT_EQ(AppSettings().UserLogin.toStdString(), "abcdefghijklmno");
}

struct Refusal {
  const char* label;
  std::function<void(UserPageTest&)> arrange;
  const char* message;
  const char* focus;
  bool stores_settings;
  bool selects_text;
};

TEST_F(UserPageTest, RefusesInOrderWithAPlainMessageAndTheFocusInTheBox) {
  const Refusal refusals[] = {
      {"login of spaces only", [](UserPageTest& t) { t.Fill("     ", "pw1"); },
       "User Login not found!", "txtUserLogin", false, true},
      {"no role shown",
       [](UserPageTest& t) {
         t.Fill("role_less", "pw2");
         t.RoleList()->setCurrentIndex(-1);
       },
       "Role not found!", "cmbRole", true, false},
      {"no database shown",
       [](UserPageTest& t) {
         t.Fill("base_less", "pw3");
         t.BaseList()->clear();
       },
       "Default Base not found!", "cmbBase", true, false},
  };
  for (const Refusal& r : refusals) {
    SCOPED_TRACE(r.label);
    AppSettings().UserLogin = "tevra_prog";
    AppSettings().UserPassword.clear();
    OpenPage();
    r.arrange(*this);
    (*server_)->ClearStatementLog();
    recorder_->Clear();
    ClickCreateUser();

    EXPECT_EQ(recorder_->messages.size(), 1);
    ExpectPlainMessage(0, r.message);
    EXPECT_EQ(QApplication::focusWidget(), Find<QWidget>(r.focus));
    EXPECT_EQ(StatementsContaining("sp_add"), 0);
    EXPECT_EQ(recorder_->CurrentPointer(), Pointer::kDefault);
    if (r.stores_settings) {
      EXPECT_EQ(AppSettings().UserLogin, LoginBox()->text());
      EXPECT_EQ(AppSettings().UserPassword, PasswordBox()->text());
    } else {
      EXPECT_EQ(AppSettings().UserLogin.toStdString(), "tevra_prog");
      EXPECT_TRUE(LoginBox()->text().isEmpty());
    }
    if (r.selects_text) {
      ASSERT_EQ(recorder_->posted_keys.size(), 1);
      EXPECT_EQ(recorder_->posted_keys.at(0),
                (QList<PostedKey>{PostedKey::kHome, PostedKey::kShiftEnd}));
    } else {
      EXPECT_TRUE(recorder_->posted_keys.isEmpty());
    }
  }
}

TEST_F(UserPageTest, AnEmptyDatabaseListRefusesWithDefaultBaseNotFound) {
  (*server_)->InjectFault(testing::FailFault(
      "sp_databases", 229, "EXECUTE permission denied on object 'sp_databases'."));
  OpenPage();
  EXPECT_EQ(BaseList()->count(), 0);
  ASSERT_EQ(recorder_->messages.size(), 1);  // the catalogue's own error box
  ExpectErrorBox(0, 229);
  recorder_->Clear();

  Fill("lonely", "pw");
  ClickCreateUser();
  EXPECT_EQ(MessageTexts(), QStringList{"Default Base not found!"});
  ExpectPlainMessage(0, "Default Base not found!");
  EXPECT_EQ(QApplication::focusWidget(), BaseList());
  EXPECT_FALSE((*server_)->FindLogin("lonely").has_value());
}

TEST_F(UserPageTest, AnExistingLoginShowsTheServersErrorThenErrorAndNoRoleCall) {
  OpenPage();
  Fill("sa", "whatever");
  (*server_)->ClearStatementLog();
  ClickCreateUser();
  ASSERT_EQ(recorder_->messages.size(), 2);
  ExpectErrorBox(0, 15025);
  EXPECT_TRUE(recorder_->messages.at(0).text.contains("already exists"));
  EXPECT_EQ(recorder_->messages.at(0).pointer_while_shown, Pointer::kHourglass);
  ExpectPlainMessage(1, "Error!");
  EXPECT_EQ(StatementsContaining("sp_addlogin"), 1);
  EXPECT_EQ(StatementsContaining("sp_addsrvrolemember"), 0);
  EXPECT_TRUE((*server_)->CheckPassword("sa", kSaPassword));
  EXPECT_EQ(recorder_->CurrentPointer(), Pointer::kDefault);
}

TEST_F(UserPageTest, ARefusedRoleCallLeavesTheLoginWithoutTheRole) {
  (*server_)->InjectFault(testing::FailFault(
      "sp_addsrvrolemember", 15247, "User does not have permission to perform this action."));
  OpenPage();
  Fill("half_made", "pw");
  SelectRole("securityadmin");
  ClickCreateUser();
  ASSERT_EQ(recorder_->messages.size(), 2);
  ExpectErrorBox(0, 15247);
  ExpectPlainMessage(1, "Error!");
  const auto login = (*server_)->FindLogin("half_made");
  ASSERT_TRUE(login.has_value());
  EXPECT_EQ(login->xstatus & 32u, 0u);
  EXPECT_TRUE(LogsIn("half_made", "pw"));
}

TEST_F(UserPageTest, ReopeningPrefillsWhatCreateUserStoredWhateverTheOutcome) {
  struct Attempt {
    const char* label;
    QString login;
    QString password;
    const char* outcome;
    QString expected_password;  // an empty stored password leaves the box as it starts
  };
  const Attempt attempts[] = {
      {"created", "again_ok", "pw_ok", "Ok!", "pw_ok"},
      {"refused by the server", "sa", "pw_sa", "Error!", "pw_sa"},
      {"empty password", "empty_pw", "", "Ok!", ""},
  };
  for (const Attempt& a : attempts) {
    SCOPED_TRACE(a.label);
    recorder_->Clear();
    OpenPage();
    Fill(a.login, a.password);
    ClickCreateUser();
    ASSERT_FALSE(recorder_->messages.isEmpty());
    EXPECT_EQ(recorder_->messages.last().text.toStdString(), a.outcome);
    OpenPage();
    EXPECT_EQ(LoginBox()->text(), a.login);
    EXPECT_EQ(PasswordBox()->text(), a.expected_password);
  }
}

TEST_F(UserPageTest, AServerWithoutSysxloginsGivesAnEmptyListSilently) {
  (*server_)->SetSysxloginsRemoved(true);
  OpenPage();
  EXPECT_EQ(LoginList()->count(), 0);
  EXPECT_EQ(LoginList()->currentIndex(), -1);
  EXPECT_TRUE(recorder_->messages.isEmpty());
  EXPECT_EQ(recorder_->CurrentPointer(), Pointer::kDefault);
  EXPECT_GT(BaseList()->count(), 0);
  EXPECT_EQ(RoleList()->currentText().toStdString(), "sysadmin");
  EXPECT_EQ(LoginBox()->text().toStdString(), "tevra_prog");
}

TEST_F(UserPageTest, TheLowerFramesControlsDoNothing) {
  OpenPage();
  ASSERT_GE(LoginList()->count(), 2);
  (*server_)->ClearStatementLog();
  const auto logins_before = (*server_)->Logins().size();
  QTest::mouseClick(Find<QPushButton>("cmdDelLogin"), Qt::LeftButton);
  QTest::mouseClick(Find<QPushButton>("cmdChangePassword"), Qt::LeftButton);
  QTest::keyClicks(Find<QLineEdit>("Text1"), "newpass");
  LoginList()->setCurrentIndex(1);
  QApplication::processEvents();
  EXPECT_TRUE((*server_)->StatementLog().empty());
  EXPECT_EQ((*server_)->Logins().size(), logins_before);
  EXPECT_TRUE(recorder_->messages.isEmpty());
  EXPECT_EQ(LoginBox()->text().toStdString(), "tevra_prog");
  EXPECT_EQ(LoginList()->currentIndex(), 1);
}

TEST_F(UserPageTest, RendersAtItsSizeAndSavesAScreenshotWhenAsked) {
  frmUser& page = OpenPage();
  Fill("tevra_prog", "secret");
  const QPixmap picture = page.grab();
  EXPECT_EQ(picture.size(), TwipsRect(0, 0, 11700, 7800).size());
  const QString folder = qEnvironmentVariable("QUORVEL_SCREENSHOT_DIR");
  if (!folder.isEmpty()) {
    EXPECT_TRUE(picture.save(QDir(folder).filePath(QStringLiteral("user_page.png"))));
  }
}

}  // namespace
}  // namespace quorvel
