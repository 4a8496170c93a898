#pragma once
// A host reply (or one row of it) carried through Qt: in a QVariant (for example a table
// row's Qt::UserRole) or a signal. The record stays nlohmann ordered_json, so member order
// and integer values survive; QJsonObject would sort the keys and turn integers into doubles.
#include <QMetaType>
#include <QVariant>

#include "support/json_text.h"

namespace ravlo::gui {

struct JsonValue {
    Json value;
    bool operator==(const JsonValue&) const = default;
};

inline QVariant json_variant(Json value) { return QVariant::fromValue(JsonValue{std::move(value)}); }
// The record held by a variant (null when it holds none).
inline Json variant_json(const QVariant& variant) {
    return variant.canConvert<JsonValue>() ? variant.value<JsonValue>().value : Json();
}

}  // namespace ravlo::gui

Q_DECLARE_METATYPE(ravlo::gui::JsonValue)
