#pragma once

#include <QVector>
#include <QtGlobal>

#include <atomic>
#include <mutex>

// A grid of integer sets T[n][k] for n, k = 0 .. size - 1: T[n][k] holds the n-bit masks with exactly k bits set
// (empty for k > n), built by T[n][0] = {0} and T[n][k] = {m | 2^(n-1) : m in T[n-1][k-1]} united with
// T[n-1][k]. Each set enumerates its members in ascending order, the same on every machine.
//
// Two process-wide grids exist from before main, empty until filled: 9 x 9 for the scene (its coverage-mask
// texture) and 17 x 17 for the forest renderer (its sample-mask table).
class CMaskSubsetGrid
{
public:
    explicit CMaskSubsetGrid(int size);

    int size() const { return m_size; }
    // Builds the sets once; later calls (from any thread) find them built.
    void fill();
    bool isFilled() const;
    // The members of T[n][k] in ascending order (call fill() first); empty outside the grid.
    const QVector<quint32>& masks(int n, int k) const;

private:
    int m_size = 0;
    QVector<QVector<quint32>> m_sets; // index n * size + k
    mutable std::once_flag m_once;
    std::atomic<bool> m_filled{false};
};

CMaskSubsetGrid& maskSubsetGrid9();
CMaskSubsetGrid& maskSubsetGrid17();
