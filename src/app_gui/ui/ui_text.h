// Texts for widgets: translation lookups as QString, and Value in signals.
#pragma once

#include <QMetaType>
#include <QString>

#include <string>
#include <string_view>

#include "app_gui/i18n.h"
#include "lib/base/value.h"

Q_DECLARE_METATYPE(tundrel::Value)

namespace tundrel {

inline QString qstr(std::string_view s) { return QString::fromUtf8(s.data(), static_cast<qsizetype>(s.size())); }
inline std::string stdstr(const QString& s) { return s.toUtf8().toStdString(); }

// t() of the key as a QString; named arguments as for t().
inline QString ui_t(std::string_view key, const Value& args = Value()) { return qstr(t(key, args)); }

}  // namespace tundrel
