// Evaluates the effect functions for the function harness: 0 hash (bits in a.x), 1 life curve at t = a.x with
// a.y points, 2 hose segments of length a.x, 3 glow sprite size (distance a.x, pixels per metre a.y), 4 cable
// levels (width a.x, length a.y, thin-line program when a.z > 0), 5 random(float) of the bits in a.x.
vec4 evaluate(int fn, vec4 a, vec4 b)
{
    if (fn == 0)
        return vec4(uintBitsToFloat(effectHash(floatBitsToUint(a.x))), 0.0, 0.0, 0.0);
    if (fn == 1) {
        CurvePointFloat c[MAX_POINTS_IN_CURVE];
        c[0] = CurvePointFloat(2.0, 0.2, 0.0, 0.0);
        c[1] = CurvePointFloat(4.0, 0.4, 0.0, 0.0);
        c[2] = CurvePointFloat(8.0, 0.4, 0.0, 0.0);
        c[3] = CurvePointFloat(0.0, 0.9, 0.0, 0.0);
        c[4] = CurvePointFloat(0.0, 0.0, 0.0, 0.0);
        CurvePointVector v[MAX_POINTS_IN_CURVE];
        for (int i = 0; i < MAX_POINTS_IN_CURVE; ++i)
            v[i] = CurvePointVector(vec4(c[i].outval, -c[i].outval, 1.0, 2.0), c[i].tp, 0.0, 0.0, 0.0);
        vec4 vv = getCurvePoint(v, int(a.y), a.x);
        return vec4(getCurvePoint(c, int(a.y), a.x), vv.x, vv.y, vv.z);
    }
    if (fn == 2)
        return vec4(float(hoseSegmentCount(a.x)), 0.0, 0.0, 0.0);
    if (fn == 3)
        return vec4(imposterSize(a.x, a.y), 0.0);
    if (fn == 4)
        return vec4(powerLineLevels(a.x, a.y, a.z > 0.0), powerLineCoverage(a.x));
    return vec4(effectRandom(a.x), hashToUnit(floatBitsToUint(a.x)), 0.0, 0.0);
}
