// Imposter shadows: the crown's thickness along the light from the light view's front and back depths gives the
// opacity, written as alpha for alpha-to-coverage. With BEST_LOD the depth moves towards the crown's back by the
// depth-mix factor.
layout(location = 0) out vec4 outColour;

in ShadowQuad
{
    vec2 uv;
    flat vec4 shape;
    flat ivec2 material;
    flat float fade;
}
fIn;

uniform float selfShadowSigma = 1.0;

void main()
{
    TreeImposterMaterialBlock m = imposterMaterials[fIn.material.x];
    float layer = float(fIn.material.y);
    vec2 front = bindlessTexture2DArray(m.imposterDepthFront, vec3(fIn.uv, layer)).rg;
    vec2 back = bindlessTexture2DArray(m.imposterDepthBack, vec3(fIn.uv, layer)).rg;
    if (front.g < 0.5 || back.g < 0.5)
        discard;
    float R = fIn.shape.x;
    float thickness = max(0.0, front.r / front.g - back.r / back.g) * 2.0 * R;
    float opacity = (1.0 - exp(-selfShadowSigma * thickness)) * fIn.fade;
#ifdef BEST_LOD
    float depthMix = fIn.shape.w;
    opacity *= mix(1.0, 3.0, depthMix);
    gl_FragDepth = gl_FragCoord.z;
    if (depthMix > 0.0) {
        // The quad lies in the view plane through the crown centre; the back surface is (2 d - 1) R along the
        // view's direction from it.
        float shiftBack = (2.0 * back.r / back.g - 1.0) * R;
        gl_FragDepth = clamp(gl_FragCoord.z + depthMix * shiftBack * fIn.shape.z, 0.0, 1.0);
    }
#endif
    outColour = vec4(0.0, 0.0, 0.0, clamp(opacity, 0.0, 1.0));
}
