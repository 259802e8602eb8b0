// Colour science of the splatting: CIE L*a*b* of linear sRGB (D65 white, 2 degree observer), the CIE94 difference
// (graphic-arts weights kL = kC = kH = 1, K1 = 0.045, K2 = 0.015, the first colour is the reference) and the
// CIEDE2000 difference (Sharma, Wu and Dalal). The same as terrain/maps/SurfaceColour.cpp.

const float CIE94_K1 = 0.045;
const float CIE94_K2 = 0.015;
const float LAB_PI = 3.14159265358979;

float labF(float t)
{
    const float d = 6.0 / 29.0;
    return t > d * d * d ? pow(t, 1.0 / 3.0) : t / (3.0 * d * d) + 4.0 / 29.0;
}

vec3 linearRGBToLab(vec3 c)
{
    vec3 xyz = vec3(dot(vec3(0.4124564, 0.3575761, 0.1804375), c), dot(vec3(0.2126729, 0.7151522, 0.0721750), c),
                    dot(vec3(0.0193339, 0.1191920, 0.9503041), c));
    vec3 f = vec3(labF(xyz.x / 0.95047), labF(xyz.y), labF(xyz.z / 1.08883));
    return vec3(116.0 * f.y - 16.0, 500.0 * (f.x - f.y), 200.0 * (f.y - f.z));
}

float deltaE94(vec3 reference, vec3 lab)
{
    float dL = reference.x - lab.x;
    float c1 = length(reference.yz);
    float c2 = length(lab.yz);
    float dC = c1 - c2;
    vec2 dab = reference.yz - lab.yz;
    float dH2 = max(dot(dab, dab) - dC * dC, 0.0);
    float sC = 1.0 + CIE94_K1 * c1;
    float sH = 1.0 + CIE94_K2 * c1;
    return sqrt(dL * dL + (dC / sC) * (dC / sC) + dH2 / (sH * sH));
}

float labHue(float b, float a)
{
    if (a == 0.0 && b == 0.0)
        return 0.0;
    float h = degrees(atan(b, a));
    return h < 0.0 ? h + 360.0 : h;
}

float deltaE2000(vec3 lab1, vec3 lab2)
{
    const float pow25_7 = 6103515625.0;
    float cMean = (length(lab1.yz) + length(lab2.yz)) / 2.0;
    float c7 = pow(cMean, 7.0);
    float g = 0.5 * (1.0 - sqrt(c7 / (c7 + pow25_7)));
    float a1p = (1.0 + g) * lab1.y;
    float a2p = (1.0 + g) * lab2.y;
    float c1p = length(vec2(a1p, lab1.z));
    float c2p = length(vec2(a2p, lab2.z));
    float h1p = labHue(lab1.z, a1p);
    float h2p = labHue(lab2.z, a2p);

    float dLp = lab2.x - lab1.x;
    float dCp = c2p - c1p;
    float dhp = 0.0;
    if (c1p * c2p != 0.0) {
        dhp = h2p - h1p;
        if (dhp > 180.0)
            dhp -= 360.0;
        else if (dhp < -180.0)
            dhp += 360.0;
    }
    float dHp = 2.0 * sqrt(c1p * c2p) * sin(radians(dhp / 2.0));

    float lMean = (lab1.x + lab2.x) / 2.0;
    float cpMean = (c1p + c2p) / 2.0;
    float hMean = h1p + h2p;
    if (c1p * c2p != 0.0) {
        if (abs(h1p - h2p) <= 180.0)
            hMean /= 2.0;
        else if (h1p + h2p < 360.0)
            hMean = (hMean + 360.0) / 2.0;
        else
            hMean = (hMean - 360.0) / 2.0;
    }
    float t = 1.0 - 0.17 * cos(radians(hMean - 30.0)) + 0.24 * cos(radians(2.0 * hMean)) +
              0.32 * cos(radians(3.0 * hMean + 6.0)) - 0.20 * cos(radians(4.0 * hMean - 63.0));
    float q = (hMean - 275.0) / 25.0;
    float dTheta = 30.0 * exp(-q * q);
    float cp7 = pow(cpMean, 7.0);
    float rC = 2.0 * sqrt(cp7 / (cp7 + pow25_7));
    float l50 = (lMean - 50.0) * (lMean - 50.0);
    float sL = 1.0 + 0.015 * l50 / sqrt(20.0 + l50);
    float sC = 1.0 + 0.045 * cpMean;
    float sH = 1.0 + 0.015 * cpMean * t;
    float rT = -sin(radians(2.0 * dTheta)) * rC;
    float x = dLp / sL;
    float y = dCp / sC;
    float z = dHp / sH;
    return sqrt(max(x * x + y * y + z * z + rT * y * z, 0.0));
}

// Weights of the ground types (0 snow, 1 soil, 2 sand, 3 stone scree, 4 grass) for a linear base colour:
// exp(-CIE94 / 8) against the palette, snow 0, normalised.
void paletteWeights(vec3 linearColour, out float weights[5])
{
    const vec3 palette[4] = vec3[4](vec3(114.0, 0.0, 0.0), vec3(0.0, 0.0, 255.0), vec3(144.0, 144.0, 144.0),
                                    vec3(0.0, 64.0, 0.0));
    vec3 lab = linearRGBToLab(linearColour);
    weights[0] = 0.0;
    float sum = 0.0;
    for (int i = 0; i < 4; ++i) {
        vec3 p = palette[i] / 255.0;
        vec3 linearP = mix(p / 12.92, pow((p + 0.055) / 1.055, vec3(2.4)), step(vec3(0.04045), p));
        weights[i + 1] = exp(-deltaE94(linearRGBToLab(linearP), lab) / 8.0);
        sum += weights[i + 1];
    }
    for (int i = 1; i < 5; ++i)
        weights[i] = sum > 0.0 ? weights[i] / sum : 0.0;
}
