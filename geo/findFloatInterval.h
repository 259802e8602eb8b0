#pragma once

#include <QVector>

// Position of a value in a sorted list of floats (for example the times of a track's points).
// Returns 0 when the list is empty or the value lies below the first element, count - 1 when it lies above
// the last, and otherwise the index of the last element probed by a binary search for the first element
// greater than the value. That index can lie on either side of the value: for (0, 10, 20) the value 15 gives 2
// and the value 5 gives 0. Callers take the integer part of the result.
float findFloatInterval(const QVector<float>& values, float x);
