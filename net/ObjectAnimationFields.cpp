/*
 * Turns an object type's XML description into a flat list of packet fields and reads packets
 * through that list. parse comes first: it checks size and nesting with withinBounds, builds the
 * document tree and walks it in document order, adding a field for an element with a type and
 * moving the shared base address for one without. decode then needs only the list and a packet,
 * and overwrites values by tag.
 */
#include "net/ObjectAnimationFields.h"

#include <QDebug>
#include <QDomDocument>
#include <QDomElement>
#include <QStringList>
#include <QXmlStreamReader>

#include <cstring>

namespace objectfields
{
namespace
{
// State of one walk. base is not restored when a group ends, so it also applies to the elements
// after the group's closing tag.
struct SParse
{
    QList<SObjectValueField>& fields;
    QHash<QString, float>& values;
    qint64 base = 0;
};

quint16 typeOf(const QString& name)
{
    if (name == QLatin1String("uint"))
        return 1;
    if (name == QLatin1String("short"))
        return 3;
    if (name == QLatin1String("float"))
        return 2;
    return 0; // "int" and every other name
}

void addField(SParse& p, const QDomElement& e)
{
    SObjectValueField field;
    field.name = e.attribute(QStringLiteral("name"));
    field.tag = e.tagName();
    field.comment = e.attribute(QStringLiteral("comment"));
    // toInt gives 0 for a missing or unreadable attribute. The 64-bit sum cannot wrap before the
    // range check below.
    const qint64 address = qint64(e.attribute(QStringLiteral("address")).toInt()) + p.base;
    field.type = typeOf(e.attribute(QStringLiteral("type")));
    int bitFirst = 0;
    int bitCount = 0;
    if (field.type == 1) {
        const QStringList bits = e.attribute(QStringLiteral("bits")).split(QLatin1Char(','));
        if (bits.size() == 2) {
            bitFirst = bits[0].toInt();
            bitCount = bits[1].toInt();
        }
    }
    if (field.tag.contains(QLatin1String("reserve"), Qt::CaseInsensitive))
        return;
    if (address < 0 || address > std::numeric_limits<int>::max()) {
        qWarning() << "object description: field" << field.tag << "at address" << address << "dropped";
        return;
    }
    if (bitCount != 0 && (bitCount < 1 || bitCount > 31 || bitFirst < 0 || bitFirst > 31)) {
        qWarning() << "object description: field" << field.tag << "with bits" << bitFirst << bitCount << "dropped";
        return;
    }
    field.address = int(address);
    field.bitFirst = quint8(bitCount != 0 ? bitFirst : 0);
    field.bitCount = quint8(bitCount);
    p.values.insert(field.tag, 0.0f);
    p.fields.append(field);
}

void walk(SParse& p, const QDomElement& parent)
{
    for (QDomNode node = parent.firstChild(); !node.isNull(); node = node.nextSibling()) {
        if (!node.isElement())
            continue;
        const QDomElement e = node.toElement();
        // A group's address replaces the base and is not added to the outer one: with a group at
        // 20 inside a group at 100, a field at address 4 lands on byte 24. A group without an
        // address sets the base back to 0.
        if (e.hasAttribute(QStringLiteral("type")))
            addField(p, e);
        else
            p.base = e.attribute(QStringLiteral("address")).toInt();
        walk(p, e);
    }
}
} // namespace

bool withinBounds(const QString& xml, QString* reason)
{
    if (xml.size() > kMaxDescriptionChars) {
        if (reason)
            *reason = QStringLiteral("%1 characters, more than %2").arg(xml.size()).arg(kMaxDescriptionChars);
        return false;
    }
    QXmlStreamReader reader(xml);
    int depth = 0;
    // A syntax error also ends this loop, as atEnd is true after one. The root counts as depth 1,
    // so 64 nested elements pass and a 65th is refused.
    while (!reader.atEnd()) {
        const QXmlStreamReader::TokenType token = reader.readNext();
        if (token == QXmlStreamReader::StartElement && ++depth > kMaxDescriptionDepth) {
            if (reason)
                *reason = QStringLiteral("elements nested deeper than %1").arg(kMaxDescriptionDepth);
            return false;
        }
        if (token == QXmlStreamReader::EndElement)
            --depth;
    }
    return true;
}

void parse(const QString& xml, QList<SObjectValueField>& fields, QHash<QString, float>& values)
{
    fields.clear();
    values.clear();
    if (!withinBounds(xml))
        return;
    QDomDocument document(QStringLiteral("PROTOCOL"));
    if (!document.setContent(xml, false))
        return;
    SParse p{fields, values};
    walk(p, document.documentElement());
}

void decode(const char* packet, int size, const QList<SObjectValueField>& fields, QHash<QString, float>& values)
{
    if (!packet || size <= 0)
        return;
    for (const SObjectValueField& field : fields) {
        const int width = field.type == 3 ? 2 : 4;
        // Comparing with size - width cannot overflow for large addresses. In an 8-byte packet a
        // short at 6 is read, while an int at 6 is past the limit of 4 and skipped.
        if (field.address < 0 || field.address > size - width)
            continue;
        const char* at = packet + field.address;
        float value = 0.0f;
        switch (field.type) {
        case 1: {
            quint32 v = qFromLittleEndian<quint32>(at);
            // Bits count from the lowest: first bit 4 and count 3 take 5 from the word 0x50 (0x50
            // >> 4 = 5, masked with 7).
            if (field.bitCount != 0 && field.bitCount < 32 && field.bitFirst < 32)
                v = (v >> field.bitFirst) & ((1u << field.bitCount) - 1u);
            value = float(v);
            break;
        }
        case 2: {
            const quint32 bits = qFromLittleEndian<quint32>(at);
            std::memcpy(&value, &bits, 4);
            break;
        }
        case 3:
            value = float(qFromLittleEndian<qint16>(at));
            break;
        default:
            value = float(qFromLittleEndian<qint32>(at));
            break;
        }
        values.insert(field.tag, value);
    }
}
} // namespace objectfields
