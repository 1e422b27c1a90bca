#pragma once

// A fresh Base page against an in-process test server, with the recorder that stands in for
// every message box, dialog and pointer change.

#include <gtest/gtest.h>

#include <QApplication>
#include <QComboBox>
#include <QFile>
#include <QLineEdit>
#include <QPushButton>
#include <QTest>
#include <algorithm>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "databases/base_page.h"
#include "databases/base_page_state.h"
#include "quorvel_testserver/server.h"
#include "shell/app_settings.h"
#include "support/recorder_ui_services.h"
#include "support/server_fixture.h"

namespace quorvel::testing {

class BasePageTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ResetProgramState();
    recorder_ = &InstallRecorder();
    server_ = std::make_unique<InProcessServer>();
    ASSERT_NE(server_->server(), nullptr);
    ASSERT_TRUE(ConnectTo(*server_));
    AppSettings().FileMDF = "/srv/configured/Harvix_Data.MDF";
    AppSettings().FileLDF = "/srv/configured/Harvix_Log.LDF";
    AppSettings().FileBackup = "/srv/configured/Harvix.bak";
  }

  void TearDown() override {
    recorder_->on_message = nullptr;
    ClosePage();
    ResetProgramState();
  }

  // Made anew, as the main window does at each opening; recorder and statement log cleared.
  frmBase* OpenPage() {
    ClosePage();
    page_ = std::make_unique<frmBase>();
    page_->Load();
    page_->show();
    page_->activateWindow();
    EXPECT_TRUE(QTest::qWaitForWindowActive(page_.get()));
    recorder_->Clear();
    (*server_)->ClearStatementLog();
    return page_.get();
  }

  void ClosePage() {
    if (!page_) return;
    page_->close();
    page_.reset();
  }

  template <typename T>
  T* Find(const char* name) const {
    T* control = page_->findChild<T*>(QString::fromLatin1(name));
    EXPECT_NE(control, nullptr) << name;
    return control;
  }
  QLineEdit* Box(const char* name) const { return Find<QLineEdit>(name); }
  QComboBox* Combo() const { return Find<QComboBox>("cmbBase"); }

  void Click(const char* button) {
    QPushButton* control = Find<QPushButton>(button);
    ASSERT_NE(control, nullptr);
    QTest::mouseClick(control, Qt::LeftButton);
  }

  void Select(const QString& database) {
    const int index = Combo()->findText(database);
    ASSERT_GE(index, 0) << database.toStdString();
    Combo()->setCurrentIndex(index);
  }

  QStringList ComboEntries() const {
    QStringList entries;
    for (int i = 0; i < Combo()->count(); ++i) entries << Combo()->itemText(i);
    return entries;
  }

  // The one message the last action showed.
  RecordedMessage OnlyMessage() const {
    EXPECT_EQ(recorder_->messages.size(), 1);
    if (recorder_->messages.isEmpty()) return {};
    return recorder_->messages.last();
  }

  void ExpectMessage(const QString& text, MessageIcon icon) const {
    const RecordedMessage message = OnlyMessage();
    EXPECT_EQ(message.text.toStdString(), text.toStdString());
    EXPECT_EQ(message.icon, icon) << text.toStdString();
    EXPECT_EQ(message.caption, "Quorvel");
  }

  // The focus went to the box, and with select_all the Home, Shift+End pair was queued for it.
  void ExpectFocus(QWidget* widget, bool select_all) const {
    EXPECT_EQ(QApplication::focusWidget(), widget)
        << (QApplication::focusWidget() ? QApplication::focusWidget()->objectName().toStdString()
                                        : std::string("(none)"));
    const QList<PostedKey> select_keys{PostedKey::kHome, PostedKey::kShiftEnd};
    if (select_all) {
      ASSERT_FALSE(recorder_->posted_keys.isEmpty());
      EXPECT_EQ(recorder_->posted_keys.last(), select_keys);
    } else {
      EXPECT_TRUE(recorder_->posted_keys.isEmpty());
    }
  }

  // Statements sent since the page opened whose text contains the fragment, letter case ignored.
  int SentCount(const std::string& fragment) const {
    std::string needle = fragment;
    std::transform(needle.begin(), needle.end(), needle.begin(), ::tolower);
    int count = 0;
    for (std::string statement : (*server_)->StatementLog()) {
      std::transform(statement.begin(), statement.end(), statement.begin(), ::tolower);
      if (statement.find(needle) != std::string::npos) ++count;
    }
    return count;
  }

  // A detached pair NAME_Data.MDF / NAME_Log.LDF in the scratch folder.
  quorvel_testserver::SampleFiles SamplePair(const std::string& name) const {
    return (*server_)->WriteSampleDatabaseFiles(name, server_->ScratchDir().toStdString());
  }

  // From now on, notes for each message box how many database listings had been sent since the
  // page opened when it was shown: tells whether a refill came before or after the box.
  void CountListingsAtMessages() {
    listings_at_message_.clear();
    recorder_->on_message = [this](const RecordedMessage&) {
      listings_at_message_.append(SentCount("sp_databases"));
    };
  }

  bool OnServer(const QString& name) const {
    return (*server_)->FindDatabase(name.toStdString()).has_value();
  }

  static void WriteFile(const QString& path, const QByteArray& bytes) {
    QFile file(path);
    ASSERT_TRUE(file.open(QIODevice::WriteOnly)) << path.toStdString();
    file.write(bytes);
  }

  static QByteArray ReadFile(const QString& path) {
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly)) return {};
    return file.readAll();
  }

  RecorderUiServices* recorder_ = nullptr;
  std::unique_ptr<InProcessServer> server_;
  std::unique_ptr<frmBase> page_;
  QList<int> listings_at_message_;
};

}  // namespace quorvel::testing
