// Life curve look-ups of the particle programs (getCurvePoint): n <= 0 gives 1; before the first point its value,
// at or after the last point its value, otherwise linear interpolation in the segment found by binary search; a
// zero-length segment gives its first value.

float getCurvePoint(CurvePointFloat curve[MAX_POINTS_IN_CURVE], int n, float t)
{
    n = min(n, MAX_POINTS_IN_CURVE);
    if (n <= 0)
        return 1.0;
    if (t < curve[0].tp)
        return curve[0].outval;
    if (t >= curve[n - 1].tp)
        return curve[n - 1].outval;
    int lo = 0;
    int hi = n - 1;
    while (hi - lo > 1) {
        int mid = (lo + hi) / 2;
        if (curve[mid].tp <= t)
            lo = mid;
        else
            hi = mid;
    }
    float span = curve[lo + 1].tp - curve[lo].tp;
    if (span <= 0.0)
        return curve[lo].outval;
    return mix(curve[lo].outval, curve[lo + 1].outval, (t - curve[lo].tp) / span);
}

vec4 getCurvePoint(CurvePointVector curve[MAX_POINTS_IN_CURVE], int n, float t)
{
    n = min(n, MAX_POINTS_IN_CURVE);
    if (n <= 0)
        return vec4(1.0);
    if (t < curve[0].tp)
        return curve[0].outval;
    if (t >= curve[n - 1].tp)
        return curve[n - 1].outval;
    int lo = 0;
    int hi = n - 1;
    while (hi - lo > 1) {
        int mid = (lo + hi) / 2;
        if (curve[mid].tp <= t)
            lo = mid;
        else
            hi = mid;
    }
    float span = curve[lo + 1].tp - curve[lo].tp;
    if (span <= 0.0)
        return curve[lo].outval;
    return mix(curve[lo].outval, curve[lo + 1].outval, (t - curve[lo].tp) / span);
}
