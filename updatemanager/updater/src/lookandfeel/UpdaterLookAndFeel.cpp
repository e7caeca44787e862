/*
 * Paints a flat progress bar: a background rectangle, a fill rectangle whose width is the clamped
 * progress times the bar's width, and optional centred text in a colour that contrasts with both.
 * The constructor sets the default fill colour. findColour lets colours set on the bar itself
 * override it.
 */
#include "updater/lookandfeel/UpdaterLookAndFeel.h"

#include <cmath>

namespace Toravex::Updater {

UpdaterLookAndFeel::UpdaterLookAndFeel()
{
    setColour(juce::ProgressBar::foregroundColourId, juce::Colours::lightblue);
}

UpdaterLookAndFeel::~UpdaterLookAndFeel() = default;

void UpdaterLookAndFeel::drawProgressBar(juce::Graphics& g, juce::ProgressBar& bar, int width, int height,
                                         double progress, const juce::String& textToShow)
{
    // Colours set on the bar itself win over the look and feel's.
    const juce::Colour background = bar.findColour(juce::ProgressBar::backgroundColourId);
    const juce::Colour fill = bar.findColour(juce::ProgressBar::foregroundColourId);

    g.setColour(background);
    g.fillRect(0, 0, width, height);

    // NaN counts as 0, and values outside 0..1 are clamped. So 1.5 fills all 280 columns of a
    // 280-wide bar and -1 fills none.
    const double fraction = std::isnan(progress) ? 0.0 : juce::jlimit(0.0, 1.0, progress);
    g.setColour(fill);
    // The cast truncates: 0.999 × 280 = 279.72 gives 279 filled columns.
    g.fillRect(0, 0, static_cast<int>(width * fraction), height);

    if (textToShow.isNotEmpty())
    {
        g.setColour(juce::Colour::contrasting(background, fill));
        g.setFont(static_cast<float>(height) * 0.6f);
        g.drawText(textToShow, 0, 0, width, height, juce::Justification::centred, false);
    }
}

}  // namespace Toravex::Updater
