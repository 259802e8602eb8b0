// A vector forest's canopy into the foreground: colour (premultiplied) times density and water, its normal.
in ForestMapFragment
{
    vec2 metres;
    flat vec2 east;
    flat int type;
}
fIn;
layout(location = 0) out vec4 colourOut;
layout(location = 1) out vec4 normalOut;
layout(location = 2) out vec4 surfaceDataOut;
uniform vec2 renderTargetSize;

void main()
{
    vec4 colour;
    vec3 normal;
    if (!forestCanopy(fIn.type, fIn.metres, fIn.east, true, colour, normal))
        discard;
    vec2 targetUV = gl_FragCoord.xy / renderTargetSize;
    float density = forestDensity(tileUVOfTarget(targetUV));
    if (colour.a * density < 1.0 / 255.0)
        discard;
    colourOut = colour * density * waterFactor(targetUV);
    normalOut = vec4(normal.xy, 0.0, normal.z);
    surfaceDataOut = vec4(0.0);
}
