// Cables in the G-buffer: albedo 0.01 grey, specular 0.04, roughness 1, no emission, material id 10, no velocity;
// alpha 1 (tube) or the coverage of the thin line.
in vec3 fPosition;
in vec3 fNormal;
in float fAlpha;

void main()
{
    writeObjectSurface(vec3(0.0), fAlpha, normalize(fNormal), fPosition, vec3(0.01), vec3(0.04), 1.0, 10u, vec2(0.0));
}
