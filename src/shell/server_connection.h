#pragma once

// The one connection to the server and the shared commands around it.

#include <QString>
#include <QVariant>
#include <cstdint>
#include <memory>

#include "shell/data_access.h"

namespace quorvel {

// The process-wide connection; null before the first OpenConnection and after CloseAndExit.
std::unique_ptr<Connection>& ServerConnection();
// Text, number or null; empty text at start.
QVariant& ResultText();
// What a reader appends to a message: a text unchanged, a number in decimal, null nothing.
QString ResultTextForDisplay();
int32_t& RecordsAffected();
void ResetServerConnectionForTest();  // closes and releases the connection, resets both slots

// A fresh connection object with the settings from AppSettings, then open. On failure the
// "Error: " box with the stop icon and false.
bool OpenConnection();

// Closes the connection, releases it and ends the process at once; reports nothing.
void CloseAndExit();

// Runs the text on ServerConnection without any box; error 91 when there is no connection
// object.
Result<std::unique_ptr<Recordset>> ExecuteOnServer(const QString& text,
                                                   int32_t* records_affected = nullptr);

// Runs the text unchanged; the 16-bit records-affected count (-1 when none reported), 0 after
// an error (shown in the standard error box). Counts outside the 16-bit range are clamped to
// -32768..32767, so a large count keeps its sign and never reads as 0 or -1.
int16_t ExecuteCommand(const QString& statement);

// Trims spaces from the caller's text (written back), runs it and puts the first field of the
// first row into ResultText (empty text and false when no row came; a blank text is not sent).
// A failure empties ResultText, shows the standard error box and gives false.
bool QueryScalar(QString& query);

// The standard error box: optional prefix line, "Error N " + number, CR LF, description;
// exclamation icon, caption "Quorvel".
void ShowErrorBox(const QString& prefix, const DataAccessError& error);
// The text of that box.
QString ErrorBoxText(const QString& prefix, const DataAccessError& error);

// Home then Shift+End, queued to the focus widget.
void SelectAllText();

// The program's title, the caption of every message box.
inline const char kProgramTitle[] = "Quorvel";

}  // namespace quorvel
