#pragma once

struct SHeightQuery;
struct STile3D_2;

// Where the scene's terrain height queries run: the terrain map processor's GPU queries in the product, a fake in
// tests. Every call runs on the GUI thread with the view's context current.
class IHeightQueryBackend
{
public:
    virtual ~IHeightQueryBackend() = default;
    // Starts a query of the point in the query (x, y in face coordinates) on the tile; does nothing while one is
    // in flight (the query holds a fence) or when no result slot is free.
    virtual void dispatchHeightQuery(SHeightQuery& query, const STile3D_2& tile) = 0;
    // False while the query's result is not there; otherwise writes height and surface flag into the query,
    // drops its fence and slot and returns true.
    virtual bool readHeightQuery(SHeightQuery& query) = 0;
    // Drops a query in flight: its fence and its result slot.
    virtual void cancelHeightQuery(SHeightQuery& query) = 0;
};
