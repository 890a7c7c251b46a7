/*
 * Writes a new key pair to FILE and FILE.pub, and prints the public key and both paths only after
 * navo::write_key_files has returned, so a failure there never reports files as written.
 */
#include <ostream>

#include "commands.hpp"
#include "navo/security.hpp"

namespace po = boost::program_options;

namespace navo_cli {

int run_keygen(const arguments& args, std::ostream& out, std::ostream& /*err*/) {
  po::options_description options("Options");
  // Because the option is required, parse_command_line fails with a usage error when FILE is left
  // out, and run_keygen can read the value without checking for it. Asking for --help still works
  // without a FILE.
  options.add_options()(
      "secret-file", po::value<std::string>()->value_name("FILE")->required(),
      "where the secret key goes (created 0600); the public key goes to FILE.pub");
  po::positional_options_description positional;
  positional.add("secret-file", 1);
  po::variables_map vm;
  if (!parse_command_line(args, options, positional, "navo keygen FILE [--help] [--version]",
                          "Write a new key pair for private streams: the secret key to FILE,\n"
                          "readable by you only, and the public key to FILE.pub. Give a\n"
                          "producer's FILE as its NAVO_KEY_FILE; list a consumer's public key\n"
                          "in the producer's NAVO_ALLOW_LIST. Existing files are never replaced.",
                          out, vm)) {
    return exit_ok;
  }
  const std::string secret = vm["secret-file"].as<std::string>();
  const std::string public_file = secret + ".pub";
  const std::string public_key = navo::write_key_files(secret, public_file);
  // The public key only: the secret stays in its file.
  out << "public key: " << public_key << '\n'
      << "wrote " << secret << " (secret) and " << public_file << '\n';
  return exit_ok;
}

}  // namespace navo_cli
