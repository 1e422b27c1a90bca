#include "shell/ui_services.h"

#include <cstdlib>

namespace quorvel {
namespace {

// Until main() or a test installs real services: messages go nowhere, the process really ends.
class NullUiServices : public UiServices {
 public:
  void ShowMessage(const QString&, const QString&, MessageIcon) override {}
  void SetPointer(Pointer pointer) override { pointer_ = pointer; }
  Pointer CurrentPointer() const override { return pointer_; }
  bool ChooseSaveFile(const SaveFileRequest&, QString*) override { return false; }
  void PostKeys(const QList<PostedKey>&) override {}
  void ProcessPendingEvents() override {}
  bool WaitUntilFinished(Completion& done, const Deadline& deadline) override {
    return done.WaitUntil(deadline);
  }
  void EndProcess() override { std::_Exit(0); }
  void SetCapsLock(bool) override {}
  void ActivateUsEnglishLayout() override {}

 private:
  Pointer pointer_ = Pointer::kDefault;
};

std::unique_ptr<UiServices>& Slot() {
  static std::unique_ptr<UiServices> services = std::make_unique<NullUiServices>();
  return services;
}

}  // namespace

UiServices& Ui() { return *Slot(); }

void InstallUiServices(std::unique_ptr<UiServices> services) {
  if (services) Slot() = std::move(services);
}

}  // namespace quorvel
