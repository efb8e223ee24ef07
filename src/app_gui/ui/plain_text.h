// Texts that come from the data (record values, tags, file names) shown as
// they are: Qt reads a tooltip that looks like markup as rich text, so every
// such tooltip is escaped into a rich text that shows the plain one.
#pragma once

#include <QString>

namespace tundrel {

// The tooltip that shows `text` literally, line breaks kept; "" stays "".
QString plain_tooltip(const QString& text);

}  // namespace tundrel
