#pragma once

#include "view2d/IRectList.h"
#include "view2d/SPlacedLabel.h"

#include <QVector>

// The collision rectangles of an ordered list of placed labels.
class RectList : public IRectList
{
public:
    explicit RectList(const QVector<SPlacedLabel>& labels) : m_labels(labels) {}
    QRectF rect(int index) const override { return m_labels[index].rect; }
    int count() const override { return m_labels.size(); }

private:
    const QVector<SPlacedLabel>& m_labels;
};
