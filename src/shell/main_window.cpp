#include "shell/main_window.h"

#include <QAction>
#include <QApplication>
#include <QCloseEvent>
#include <QMdiArea>
#include <QMdiSubWindow>
#include <QMenuBar>
#include <QPointer>

#include "databases/base_page.h"
#include "logins/user_page.h"
#include "shell/controls.h"
#include "shell/server_connection.h"
#include "shell/twips.h"
#include "shell/ui_services.h"

namespace quorvel {
namespace {

constexpr int kLeftTwips = 0;
constexpr int kTopTwips = 0;
constexpr int kWidthTwips = 11930;
constexpr int kHeightTwips = 8560;
const QColor kClientAreaColor(224, 224, 224);

// The other kind of load failure: the standard error text without a prefix, and no icon.
void ShowLoadError(const DataAccessError& error) {
  Ui().ShowMessage(ErrorBoxText(QString(), error), QString::fromLatin1(kProgramTitle),
                   MessageIcon::kNone);
}

bool IsNumber(const QVariant& value) {
  switch (value.typeId()) {
    case QMetaType::Int:
    case QMetaType::UInt:
    case QMetaType::LongLong:
    case QMetaType::ULongLong:
    case QMetaType::Short:
    case QMetaType::UShort:
    case QMetaType::Double:
    case QMetaType::Float:
      return true;
    default:
      return false;
  }
}

// The program's windows: the main window, the login window, and the pages in their MDI frames.
bool IsProgramWindow(const QWidget* widget) {
  if (!widget->objectName().startsWith(QLatin1String("frm"))) return false;
  if (widget->isHidden()) return false;
  return widget->isWindow() || qobject_cast<QMdiSubWindow*>(widget->parentWidget()) != nullptr;
}

}  // namespace

int VersionMajor() { return QUORVEL_VERSION_MAJOR; }
int VersionMinor() { return QUORVEL_VERSION_MINOR; }
int VersionRevision() { return QUORVEL_VERSION_PATCH; }

Result<QString> ServerNameForTitle(const QVariant& value) {
  if (value.isNull()) return QString();
  if (value.typeId() == QMetaType::QString || IsNumber(value)) return value.toString();
  return DataAccessError{13, QStringLiteral("Type mismatch")};
}

frmMDI::frmMDI(QWidget* parent) : QMainWindow(parent) {
  setObjectName(QStringLiteral("frmMDI"));
  setWindowTitle(QString::fromLatin1(kProgramTitle));
  setFont(ProgramFont());
  mdi_area_ = new QMdiArea(this);
  mdi_area_->setObjectName(QStringLiteral("MDIClient"));
  mdi_area_->setBackground(QBrush(kClientAreaColor));
  setCentralWidget(mdi_area_);
  menuBar()->setFont(ProgramFont());
  AddMenuCommand("mBase", QStringLiteral("&Base"), &frmMDI::mBase_Click);
  AddMenuCommand("mUser", QStringLiteral("&User"), &frmMDI::mUser_Click);
  AddMenuCommand("mTable", QStringLiteral("&Table"), &frmMDI::mTable_Click);
  AddMenuCommand("mExit", QStringLiteral("&Exit"), &frmMDI::mExit_Click);
}

frmMDI::~frmMDI() = default;

QAction* frmMDI::AddMenuCommand(const char* name, const QString& caption,
                                void (frmMDI::*handler)()) {
  QAction* action = menuBar()->addAction(caption);
  action->setObjectName(QLatin1String(name));
  connect(action, &QAction::triggered, this, handler);
  return action;
}

// Place and size are the whole window's, frame included, as far as the frame is known yet.
void frmMDI::PlaceWindow() {
  const QRect outer = TwipsRect(kLeftTwips, kTopTwips, kWidthTwips, kHeightTwips);
  const QSize frame = frameGeometry().size() - geometry().size();
  resize(outer.size() - frame);
  move(outer.topLeft());
}

void frmMDI::showEvent(QShowEvent* event) {
  if (!placed_) {
    placed_ = true;
    PlaceWindow();  // the frame's size is known now
  }
  QMainWindow::showEvent(event);
}

void frmMDI::Load() {
  PlaceWindow();
  setWindowTitle(windowTitle() + QStringLiteral(" (ver.%1.%2.%3)   ")
                                     .arg(VersionMajor())
                                     .arg(VersionMinor())
                                     .arg(VersionRevision()));
  QString query = QStringLiteral("SELECT @@servername");
  if (!QueryScalar(query)) return;  // the box, if any, has been shown; the title stays
  const Result<QString> server_name = ServerNameForTitle(ResultText());
  if (!server_name) {
    ShowLoadError(server_name.error());
    return;
  }
  setWindowTitle(windowTitle() + QStringLiteral("   Server: ") + server_name.value());
}

// Page switching; the page's own load puts the pointer back once its lists are read.
template <typename Page>
void frmMDI::OpenPage() {
  Ui().SetPointer(Pointer::kHourglass);
  UnloadChildForms();
  auto* page = new Page();
  QMdiSubWindow* frame = mdi_area_->addSubWindow(page, Qt::SubWindow | Qt::FramelessWindowHint);
  frame->setAttribute(Qt::WA_DeleteOnClose);
  page->Load();
  // The page placed itself within its frame; the frame takes that place in the client area.
  frame->setGeometry(page->geometry());
  frame->show();
}

void frmMDI::mBase_Click() { OpenPage<frmBase>(); }

void frmMDI::mUser_Click() { OpenPage<frmUser>(); }

void frmMDI::mTable_Click() {}

void frmMDI::mExit_Click() { CloseAndExit(); }

// Closing from the title bar: the open page closes with the window; the program then ends
// because no window remains.
void frmMDI::closeEvent(QCloseEvent* event) {
  mdi_area_->closeAllSubWindows();
  event->accept();
}

void UnloadChildForms() {
  QList<QPointer<QWidget>> windows;
  for (QWidget* widget : QApplication::allWidgets()) {
    if (IsProgramWindow(widget)) windows.append(widget);
  }
  for (const QPointer<QWidget>& window : windows) {
    if (!window) continue;  // closed along with an earlier one
    if (window->objectName().toUpper() == QLatin1String("FRMMDI")) continue;
    if (auto* frame = qobject_cast<QMdiSubWindow*>(window->parentWidget())) {
      frame->close();
    } else {
      window->close();
    }
  }
}

}  // namespace quorvel
