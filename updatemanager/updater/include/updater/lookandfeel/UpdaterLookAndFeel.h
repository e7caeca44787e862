#pragma once

#include <juce_gui_basics/juce_gui_basics.h>

namespace Toravex::Updater {

// The application's look: the library's standard one, with light-blue progress bars drawn flat.
class UpdaterLookAndFeel : public juce::LookAndFeel_V3
{
public:
    UpdaterLookAndFeel();
    ~UpdaterLookAndFeel() override;

    // No border, rounding, gradient or animation: a value above 1 fills the bar, a negative one
    // or NaN leaves it empty. Text is drawn centred at 0.6 x height, never shortened.
    void drawProgressBar(juce::Graphics& g, juce::ProgressBar& bar, int width, int height, double progress,
                         const juce::String& textToShow) override;
};

}  // namespace Toravex::Updater
