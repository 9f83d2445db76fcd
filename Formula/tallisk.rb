# Homebrew formula; the repository is its own tap:
#   brew tap orrowfen/tallisk https://github.com/orrowfen/tallisk
#   brew install orrowfen/tallisk/tallisk
# Until the first release the formula builds the main branch only (`brew install --HEAD`); for each release,
# scripts/update-release-metadata writes the url and sha256 of its source tarball here, and the release workflow
# commits the result to the default branch, where the tap is read.
class Tallisk < Formula
  desc "Command-line companion of the Tallisk app, with an MCP server for agent hosts"
  homepage "https://tallisk.app/"
  license :cannot_represent
  head "https://github.com/orrowfen/tallisk.git", branch: "main"

  depends_on "cmake" => :build
  depends_on "fmt" => :build
  depends_on "pkgconf" => :build
  depends_on "scdoc" => :build
  depends_on macos: :ventura
  depends_on "simdjson"
  depends_on "utf8proc"

  def install
    # Built for this keg: the program finds its signed shortcut in pkgshare, beside bin, and, being shipped,
    # never looks in the unpacked source tree.
    system "cmake", "-S", ".", "-B", "build", "-DTALLISK_SOURCE_TREE_SHORTCUT=OFF", *std_cmake_args
    system "cmake", "--build", "build"
    system "cmake", "--install", "build"
    # Homebrew's bash-completion, the one for macOS's bash 3.2, reads etc/bash_completion.d alone; bash-completion@2
    # reads it too.
    bash_completion.install share/"bash-completion/completions/tallisk"
  end

  test do
    output = shell_output("#{bin}/tallisk version")
    if version.head?
      assert_match(/\Atallisk \d+\.\d+\.\d+\n\z/, output)
    else
      assert_equal "tallisk #{version}\n", output
    end
    help = shell_output("#{bin}/tallisk help")
    assert_match "tallisk mcp", help
    assert_match "tallisk install-shortcut", help
    assert_path_exists pkgshare/"Tallisk Agent Bridge.shortcut"
    assert_path_exists bash_completion/"tallisk"
  end
end
