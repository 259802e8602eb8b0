// Darkens the output towards a corner (blended as destination x source).
flat in int gCorner;
in vec2 vLocal;
out vec4 fragColor;

uniform vec4 cornerBrightness;
uniform vec4 cornerPower;
uniform vec3 gammaPower;

void main()
{
    float r2 = dot(vLocal, vLocal);
    if (r2 > 1.0)
        discard;
    float alpha = pow(1.0 - r2, cornerPower[gCorner]) * (1.0 - cornerBrightness[gCorner]);
    fragColor = vec4(pow(vec3(1.0 - alpha), 1.0 / gammaPower), 1.0);
}
