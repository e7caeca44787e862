// The panel and the look and feel inside a JUCE GUI initialiser, without a display: no window,
// no desktop.
#include "updater/UpdaterPanel.h"
#include "updater/lookandfeel/UpdaterLookAndFeel.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

using Toravex::Updater::UpdaterLookAndFeel;
using Toravex::Updater::UpdaterPanel;

namespace {

// Each test holds a JUCE GUI initialiser for its whole run, so components, images and graphics
// contexts can be created without opening a window.
class GuiTest : public testing::Test
{
protected:
    juce::ScopedJuceInitialiser_GUI mGui;
};

// The background colour the drawn bar is compared against. The checks below require every pixel of
// a text-free bar to be either this or the fill.
const juce::Colour kBackground(0xffeeeeee);

// Draws a 280 x 30 bar; returns the image.
juce::Image DrawBar(UpdaterLookAndFeel& lookAndFeel, juce::ProgressBar& bar, double progress, const juce::String& text)
{
    // The image is cleared on creation, so any pixel not painted by drawProgressBar would show up
    // as neither fill nor background.
    juce::Image image(juce::Image::RGB, 280, 30, true);
    juce::Graphics g(image);
    lookAndFeel.drawProgressBar(g, bar, 280, 30, progress, text);
    return image;
}

// Counts the top-row pixels that exactly equal the fill. drawProgressBar fills whole columns from
// the left, so the count is the filled width.
int FilledColumns(const juce::Image& image, juce::Colour fill)
{
    int columns = 0;
    for (int x = 0; x < image.getWidth(); ++x)
        columns += image.getPixelAt(x, 0) == fill ? 1 : 0;  // the top row holds no text
    return columns;
}

}  // namespace

TEST_F(GuiTest, PanelLayoutAndViews)
{
    UpdaterPanel panel("main", {}, {});
    EXPECT_EQ(panel.getName(), "main");
    EXPECT_TRUE(panel.GetMessageLabel().isVisible());
    EXPECT_TRUE(panel.GetMessageLabel().getText().isEmpty());
    EXPECT_TRUE(panel.GetProgressBar().isVisible());
    EXPECT_EQ(panel.GetProgress(), 0.0);
    EXPECT_FALSE(panel.GetLaunchInstallerButton().isVisible());
    EXPECT_FALSE(panel.GetQuitButton().isVisible());
    EXPECT_EQ(panel.GetLaunchInstallerButton().getButtonText(), "Launch Installer");
    EXPECT_EQ(panel.GetQuitButton().getButtonText(), "Quit");

    // Layout for a 300-wide panel at three heights. The label always takes the full width and the
    // top half. The bar is always 280 wide at x 10: 30 high, except 20 at height 40. The buttons
    // are always 110 × 24 at x 20 and x 170.
    struct Case { int height; juce::Rectangle<int> label, bar, launch, quit; };
    const std::vector<Case> cases = {
        {100, {0, 0, 300, 50}, {10, 45, 280, 30}, {20, 51, 110, 24}, {170, 51, 110, 24}},
        {40, {0, 0, 300, 20}, {10, 10, 280, 20}, {20, 6, 110, 24}, {170, 6, 110, 24}},
        {200, {0, 0, 300, 100}, {10, 120, 280, 30}, {20, 126, 110, 24}, {170, 126, 110, 24}},
    };
    for (const auto& c : cases)
    {
        panel.setBounds(0, 0, 300, c.height);
        EXPECT_EQ(panel.GetMessageLabel().getBounds(), c.label) << c.height;
        EXPECT_EQ(panel.GetProgressBar().getBounds(), c.bar) << c.height;
        EXPECT_EQ(panel.GetLaunchInstallerButton().getBounds(), c.launch) << c.height;
        EXPECT_EQ(panel.GetQuitButton().getBounds(), c.quit) << c.height;
    }

    // Manual install hides the bar and shows both buttons. A progress value set in the meantime is
    // kept and reads back once the bar returns.
    panel.ShowManualInstall(true);
    panel.SetProgress(0.7);
    EXPECT_FALSE(panel.GetProgressBar().isVisible());
    EXPECT_TRUE(panel.GetLaunchInstallerButton().isVisible());
    EXPECT_TRUE(panel.GetQuitButton().isVisible());
    panel.ShowManualInstall(false);
    EXPECT_TRUE(panel.GetProgressBar().isVisible());
    EXPECT_FALSE(panel.GetQuitButton().isVisible());
    EXPECT_EQ(panel.GetProgress(), 0.7);

    panel.SetMessage("Downloading latest version...");
    EXPECT_EQ(panel.GetMessageLabel().getText(), "Downloading latest version...");
}

TEST_F(GuiTest, ButtonsRunTheirActions)
{
    int launches = 0;
    int quits = 0;
    UpdaterPanel panel("main", [&] { ++launches; }, [&] { ++quits; });
    // buttonClicked is called directly instead of simulating clicks. A button the panel does not
    // own triggers neither action.
    panel.buttonClicked(&panel.GetLaunchInstallerButton());
    panel.buttonClicked(&panel.GetQuitButton());
    panel.buttonClicked(&panel.GetQuitButton());
    juce::TextButton stranger("other");
    panel.buttonClicked(&stranger);
    EXPECT_EQ(launches, 1);
    EXPECT_EQ(quits, 2);

    // Only the quit action is empty here, so clicking quit must neither call it nor fall through
    // to the launch action.
    UpdaterPanel empty("main", [&] { ++launches; }, {});
    empty.buttonClicked(&empty.GetQuitButton());  // an empty action does nothing
    EXPECT_EQ(launches, 1);
}

TEST_F(GuiTest, ProgressBarIsFlatLightBlueAndClamped)
{
    UpdaterLookAndFeel lookAndFeel;
    double value = 0;
    juce::ProgressBar bar(value);
    bar.setLookAndFeel(&lookAndFeel);
    const juce::Colour fill = juce::Colours::lightblue;
    // Pins lightblue to its ARGB value, because every fill check below compares pixels exactly.
    EXPECT_EQ(fill.getARGB(), 0xffadd8e6u);

    // Expected filled columns of the 280-wide bar. 0.5 gives 140, and 0.999 gives 279.72 truncated
    // to 279. 1.5 clamps to 280, while -1 and NaN clamp to 0.
    const std::vector<std::pair<double, int>> cases = {
        {0.5, 140}, {1.0, 280}, {1.5, 280}, {0.0, 0}, {-1.0, 0}, {std::numeric_limits<double>::quiet_NaN(), 0}, {0.999, 279}};
    for (const auto& [progress, columns] : cases)
    {
        const juce::Image image = DrawBar(lookAndFeel, bar, progress, "");
        EXPECT_EQ(FilledColumns(image, fill), columns) << progress;
        // No border, gradient or text: every pixel is the fill or the background.
        int other = 0;
        for (int y = 0; y < image.getHeight(); ++y)
            for (int x = 0; x < image.getWidth(); ++x)
                other += image.getPixelAt(x, y) == fill || image.getPixelAt(x, y) == kBackground ? 0 : 1;
        EXPECT_EQ(other, 0) << progress;
    }

    // Text comes in the contrasting colour, centred, over both parts of the bar.
    const juce::Image withText = DrawBar(lookAndFeel, bar, 0.5, "50%");
    // The ink is computed the same way drawProgressBar picks its text colour, from the same
    // background and fill.
    const juce::Colour ink = juce::Colour::contrasting(kBackground, fill);
    int inkPixels = 0;
    int inkLeft = 0;
    for (int y = 0; y < 30; ++y)
        for (int x = 0; x < 280; ++x)
            if (withText.getPixelAt(x, y) == ink)
            {
                ++inkPixels;
                // At 0.5 the fill ends at column 140. Ink on both sides shows the centred text
                // spans the filled and empty parts.
                inkLeft += x < 140 ? 1 : 0;
            }
    EXPECT_GT(inkPixels, 20);
    EXPECT_GT(inkLeft, 0);
    EXPECT_LT(inkLeft, inkPixels);

    // A colour set on the bar itself wins over the look and feel's.
    bar.setColour(juce::ProgressBar::foregroundColourId, juce::Colours::red);
    // 0.25 × 280 = 70 red columns, so the bar's own foreground colour replaced lightblue.
    EXPECT_EQ(FilledColumns(DrawBar(lookAndFeel, bar, 0.25, ""), juce::Colours::red), 70);
    bar.setLookAndFeel(nullptr);
}
