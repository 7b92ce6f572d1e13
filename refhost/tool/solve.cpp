// refhost solve: a network file solved as a host solves it.
#ifdef _WIN32
#include <io.h>
#include <stdio.h>
#else
#include <sys/wait.h>
#include <unistd.h>
#endif

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iomanip>
#include <iostream>
#include <sstream>

#include "refhost/api/network.h"
#include "refhost/tool/commands.h"
#include "refhost/tool/text.h"

namespace refhost::tool {
namespace {

// The shortest text that reads back as the same double.
std::string shortest(double v) {
    char buf[64];
    const auto r = std::to_chars(buf, buf + sizeof buf, v);
    return std::string(buf, r.ptr);
}

const char* status_name(variable_status s) {
    switch (s) {
        case variable_status::fixed:
            return "fixed";
        case variable_status::solved:
            return "solved";
        case variable_status::undetermined:
            return "undetermined";
    }
    return "?";
}

std::string csv_field(const std::string& s) {
    if (s.find_first_of(",\"\n") == std::string::npos) return s;
    std::string out = "\"";
    for (char c : s) out += c == '"' ? std::string("\"\"") : std::string(1, c);
    return out + "\"";
}

// gnuplot's single-quoted strings take everything literally but a doubled quote.
std::string gnuplot_string(const std::string& s) {
    std::string out = "'";
    for (char c : s) {
        if (c == '\'') {
            out += "''";
        } else if (c == '\n' || c == '\r') {
            out += ' ';
        } else {
            out += c;
        }
    }
    return out + "'";
}

bool on_path(const std::string& program) {
    const char* path = std::getenv("PATH");
    if (path == nullptr) return false;
    std::stringstream dirs(path);
#ifdef _WIN32
    for (std::string dir; std::getline(dirs, dir, ';');) {
        std::error_code ec;
        if (!dir.empty() && std::filesystem::exists(dir + "\\" + program + ".exe", ec)) return true;
    }
#else
    for (std::string dir; std::getline(dirs, dir, ':');) {
        if (!dir.empty() && ::access((dir + "/" + program).c_str(), X_OK) == 0) return true;
    }
#endif
    return false;
}

bool stderr_is_terminal() {
#ifdef _WIN32
    return ::_isatty(::_fileno(stderr)) != 0;
#else
    return ::isatty(STDERR_FILENO) != 0;
#endif
}

// Runs gnuplot with the script on its standard input; true when it drew.
bool run_gnuplot(const std::string& text) {
#ifdef _WIN32
    // The command is this constant alone; the script, names and all, goes through the pipe.
    FILE* pipe = ::_popen("gnuplot", "wb");
    if (pipe == nullptr) return false;
    std::fwrite(text.data(), 1, text.size(), pipe);
    return ::_pclose(pipe) == 0;
#else
    int fds[2];
    if (::pipe(fds) != 0) return false;
    const pid_t pid = ::fork();
    if (pid == 0) {
        ::dup2(fds[0], STDIN_FILENO);
        ::close(fds[0]);
        ::close(fds[1]);
        char* const argv[] = {const_cast<char*>("gnuplot"), nullptr};
        ::execvp("gnuplot", argv);
        ::_exit(127);
    }
    ::close(fds[0]);
    for (std::size_t off = 0; off < text.size();) {
        const ssize_t n = ::write(fds[1], text.data() + off, text.size() - off);
        if (n <= 0) break;
        off += static_cast<std::size_t>(n);
    }
    ::close(fds[1]);
    int status = 0;
    ::waitpid(pid, &status, 0);
    return WIFEXITED(status) && WEXITSTATUS(status) == 0;
#endif
}

struct series {
    std::vector<std::string> names;
    std::vector<std::vector<double>> rows;  // time, then one value a name
};

// gnuplot is run directly, never through a shell, and reads its script from a pipe; every
// name in the script is quoted, so nothing in a file or on the command line runs a command.
int plot(const series& s, const std::string& png, const std::vector<std::string>& chosen) {
    if (!on_path("gnuplot")) {
        std::cerr << "refhost solve: --plot needs gnuplot, which is not installed; install it "
                     "with: apt-get install gnuplot-nox\n";
        return 2;
    }
    std::vector<std::size_t> columns;
    for (const auto& name : chosen) {
        const auto at = std::find(s.names.begin(), s.names.end(), name);
        if (at == s.names.end()) {
            std::cerr << "refhost solve: --plot-variable " << name << ": no such variable\n";
            return 2;
        }
        columns.push_back(static_cast<std::size_t>(at - s.names.begin()));
    }
    if (columns.empty()) {
        for (std::size_t i = 0; i < s.names.size() && columns.size() < 6; ++i) columns.push_back(i);
    }
    std::ostringstream script;
    script << "set terminal png size 1000,600\nset output " << gnuplot_string(png)
           << "\nset xlabel 'time'\nset key outside\n$data << EOD\n";
    for (const auto& row : s.rows) {
        for (std::size_t i = 0; i < row.size(); ++i) script << (i ? " " : "") << shortest(row[i]);
        script << "\n";
    }
    script << "EOD\nplot ";
    for (std::size_t k = 0; k < columns.size(); ++k) {
        script << (k ? ", " : "") << "$data using 1:" << columns[k] + 2 << " with lines title "
               << gnuplot_string(s.names[columns[k]]);
    }
    script << "\n";

    if (!run_gnuplot(script.str())) {
        std::cerr << "refhost solve: gnuplot could not draw " << png << "\n";
        return 2;
    }
    return 0;
}

void print_failure(const solve_result& r, const std::string& at) {
    std::cerr << "refhost solve: the solve failed" << at << ": " << r.failure << "\n";
    std::cerr << "  scaled residual norm by iteration:";
    for (double h : r.history) std::cerr << " " << std::setprecision(3) << h;
    std::cerr << "\n  largest scaled residuals:\n";
    for (const auto& [name, value] : r.worst) {
        std::cerr << "    " << name << ": " << std::setprecision(6) << value << "\n";
    }
}

bool write_file(const std::string& path, const std::string& content) {
    std::ofstream out(path, std::ios::binary);
    out << content;
    return static_cast<bool>(out);
}

}  // namespace

int solve(const solve_options& options) {
    try {
        network_spec definition = read_network(options.file);
        if (options.tolerance) definition.solver.tolerance = *options.tolerance;
        if (options.max_iterations) definition.solver.max_iterations = *options.max_iterations;
        if (!options.plot.empty() && !definition.sweep) {
            throw input_error("--plot draws a sweep, and " + options.file + " has no [sweep]");
        }
        std::vector<std::string> warnings;
        network net(definition, options.plugins, warnings);
        for (const auto& w : warnings) std::cerr << "refhost solve: warning: " << w << "\n";

        if (!definition.sweep) {
            const solve_result r = net.solve(definition.solver);
            if (!r.converged) {
                print_failure(r, "");
                return 1;
            }
            std::ostringstream csv;
            csv << "name,value,status\n";
            for (const auto& v : net.variables()) {
                csv << csv_field(v.name) << "," << shortest(v.value) << "," << status_name(v.status)
                    << "\n";
            }
            if (!options.csv.empty() && !write_file(options.csv, csv.str())) {
                throw input_error(options.csv + ": cannot be written");
            }
            if (options.json) {
                std::cout << "{\"variables\":{"
                          << join(
                                 net.variables(),
                                 [](const variable& v) {
                                     return json_string(v.name) + ":" + shortest(v.value);
                                 },
                                 ",")
                          << "},\"status\":{"
                          << join(
                                 net.variables(),
                                 [](const variable& v) {
                                     return json_string(v.name) + ":\"" + status_name(v.status) +
                                            "\"";
                                 },
                                 ",")
                          << "},\"iterations\":" << r.iterations
                          << ",\"residual_norm\":" << shortest(r.residual_norm) << "}\n";
                return 0;
            }
            std::size_t width = 8;
            for (const auto& v : net.variables()) width = std::max(width, v.name.size());
            std::cout << std::left << std::setw(static_cast<int>(width + 2)) << "variable"
                      << std::setw(26) << "value"
                      << "status\n";
            for (const auto& v : net.variables()) {
                std::cout << std::setw(static_cast<int>(width + 2)) << v.name << std::setw(26)
                          << shortest(v.value) << status_name(v.status) << "\n";
            }
            std::cout << "\nconverged in " << r.iterations
                      << (r.iterations == 1 ? " iteration" : " iterations")
                      << "; scaled residual norm " << shortest(r.residual_norm) << "\n";
            return 0;
        }

        // A quasi-steady sweep: each point starts from the solution before it.
        const sweep_spec& sweep = *definition.sweep;
        series s;
        for (const auto& v : net.variables()) s.names.push_back(v.name);
        const bool progress = stderr_is_terminal() && sweep.times.size() > 1;
        std::vector<int> iterations;
        for (std::size_t k = 0; k < sweep.times.size(); ++k) {
            net.set_time(sweep.times[k]);
            for (const auto& [name, values] : sweep.values) net.set_fixed(name, values[k]);
            const solve_result r = net.solve(definition.solver);
            if (!r.converged) {
                if (progress) std::cerr << "\n";
                print_failure(r, " at time " + shortest(sweep.times[k]));
                return 1;
            }
            iterations.push_back(r.iterations);
            std::vector<double> row{sweep.times[k]};
            for (const auto& v : net.variables()) row.push_back(v.value);
            s.rows.push_back(row);
            if (progress) {
                const std::size_t done = k + 1, width = 40;
                const std::size_t filled = done * width / sweep.times.size();
                std::cerr << "\r[" << std::string(filled, '#') << std::string(width - filled, ' ')
                          << "] " << done << "/" << sweep.times.size() << std::flush;
            }
        }
        if (progress) std::cerr << "\n";
        std::ostringstream csv;
        csv << "time";
        for (const auto& n : s.names) csv << "," << csv_field(n);
        csv << "\n";
        for (const auto& row : s.rows) {
            for (std::size_t i = 0; i < row.size(); ++i) csv << (i ? "," : "") << shortest(row[i]);
            csv << "\n";
        }
        if (!options.csv.empty()) {
            if (!write_file(options.csv, csv.str())) {
                throw input_error(options.csv + ": cannot be written");
            }
        } else if (!options.json) {
            std::cout << csv.str();
        }
        if (options.json) {
            std::cout << "{\"points\":[";
            for (std::size_t k = 0; k < s.rows.size(); ++k) {
                std::cout << (k ? "," : "") << "{\"time\":" << shortest(s.rows[k][0])
                          << ",\"iterations\":" << iterations[k] << ",\"variables\":{";
                for (std::size_t i = 0; i < s.names.size(); ++i) {
                    std::cout << (i ? "," : "") << json_string(s.names[i]) << ":"
                              << shortest(s.rows[k][i + 1]);
                }
                std::cout << "}}";
            }
            std::cout << "]}\n";
        }
        if (!options.plot.empty()) return plot(s, options.plot, options.plot_variables);
        return 0;
    } catch (const input_error& e) {
        std::cerr << "refhost solve: " << e.what() << "\n";
        return 2;
    } catch (const load_error& e) {
        std::cerr << "refhost solve: " << e.what() << "\n";
        return 2;
    }
}

}  // namespace refhost::tool
