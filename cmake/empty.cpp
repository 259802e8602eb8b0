// Placeholder translation unit for a folder without sources yet.
namespace
{
[[maybe_unused]] const int kEmptyUnit = 0;
}
