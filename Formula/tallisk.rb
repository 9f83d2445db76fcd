# Homebrew formula, for a tap of this repository: `brew tap OWNER/tallisk https://github.com/OWNER/tallisk`,
# then `brew install OWNER/tallisk/tallisk`. The url and sha256 below are placeholders until the first tagged
# release: OWNER is the repository's owner on GitHub, and sha256 is `shasum -a 256` of that very tarball.
class Tallisk < Formula
  desc "Command-line companion of the Tallisk app, with an MCP server for agent hosts"
  homepage "https://tallisk.app/"
  # PLACEHOLDER: the release's source tarball, named by its tag.
  url "https://github.com/OWNER/tallisk/archive/refs/tags/v1.2.0.tar.gz"
  # PLACEHOLDER: not a checksum; replace it with the release tarball's SHA-256 before publishing.
  sha256 "REPLACE-WITH-THE-SHA-256-OF-THE-RELEASE-TARBALL"

  depends_on "cmake" => :build
  depends_on "pkgconf" => :build
  depends_on "scdoc" => :build
  depends_on macos: :ventura
  depends_on "simdjson"
  depends_on "utf8proc"

  def install
    # The program looks for its signed shortcut in this keg's share/tallisk, fixed at build time from the
    # prefix. 13.3 is the oldest macOS whose C++ library has everything the program uses.
    system "cmake", "-S", ".", "-B", "build", "-DBUILD_TESTING=OFF", "-DCMAKE_OSX_DEPLOYMENT_TARGET=13.3",
           *std_cmake_args
    system "cmake", "--build", "build"
    system "cmake", "--install", "build"
  end

  test do
    assert_equal "tallisk #{version}\n", shell_output("#{bin}/tallisk version")
    help = shell_output("#{bin}/tallisk help")
    assert_match "tallisk mcp", help
    assert_match "tallisk install-shortcut", help
    assert_path_exists share/"tallisk/Tallisk Agent Bridge.shortcut"
  end
end
