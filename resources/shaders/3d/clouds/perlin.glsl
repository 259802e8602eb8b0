// Cellular (Worley) noise: F1, the distance to the nearest feature point of a 3D lattice with one jittered
// feature per cell (jitter 1.0, 3 x 3 x 3 cells searched; cell hashes by the permutation polynomial
// (34 x^2 + x) mod 289), and its fractal sum used by the cloud layer's coverage. CPU twin: render/clouds/CloudMath.

vec3 cellularMod289(vec3 x)
{
    return x - floor(x * (1.0 / 289.0)) * 289.0;
}

vec3 cellularPermute(vec3 x)
{
    return cellularMod289((34.0 * x + 1.0) * x);
}

// Nearest-feature distance of 3D cellular noise at P.
float cellularF1(vec3 P)
{
    const float K = 1.0 / 7.0;
    const float Ko = 1.0 / 2.0 - K / 2.0;
    const float K2 = 1.0 / 49.0;
    const float Kz = 1.0 / 6.0;
    const float Kzo = 1.0 / 2.0 - 1.0 / 6.0 * 2.0;
    const float jitter = 1.0;
    vec3 Pi = cellularMod289(floor(P));
    vec3 Pf = fract(P) - 0.5;
    float best = 1e9;
    for (int k = -1; k <= 1; ++k) {
        for (int j = -1; j <= 1; ++j) {
            vec3 ii = vec3(Pi.x - 1.0, Pi.x, Pi.x + 1.0);
            vec3 p = cellularPermute(ii);
            p = cellularPermute(p + Pi.y + float(j));
            p = cellularPermute(p + Pi.z + float(k));
            vec3 ox = fract(p * K) - Ko;
            vec3 oy = mod(floor(p * K), 7.0) * K - Ko;
            vec3 pz = floor(p * K2);
            vec3 oz = fract(pz * Kz) - Kzo;
            vec3 dx = Pf.x + vec3(1.0, 0.0, -1.0) + jitter * ox;
            vec3 dy = Pf.y - float(j) + jitter * oy;
            vec3 dz = Pf.z - float(k) + jitter * oz;
            vec3 d = dx * dx + dy * dy + dz * dz;
            best = min(best, min(d.x, min(d.y, d.z)));
        }
    }
    return sqrt(best);
}

// Sum over octaves i < n of 0.5^(i+1) (1 - F1(x_i)), x_0 = x, x_(i+1) = 2 x_i + 100.
float fbm_worley(vec3 x, int n)
{
    float sum = 0.0;
    float amplitude = 0.5;
    for (int i = 0; i < n; ++i) {
        sum += amplitude * (1.0 - cellularF1(x));
        x = 2.0 * x + 100.0;
        amplitude *= 0.5;
    }
    return sum;
}
