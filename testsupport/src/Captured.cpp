/*
 * Starts a program with its standard output and error on two pipes, reads both to their end into
 * an Outcome, then waits for the program's exit status.
 */
#include "testsupport/Captured.h"

#include <Poco/Pipe.h>
#include <Poco/PipeStream.h>
#include <Poco/StreamCopier.h>

namespace Toravex::Testing {

Outcome RunCaptured(const std::string& program, const std::vector<std::string>& arguments,
                    const Poco::Process::Env& env)
{
    Poco::Pipe outPipe;
    Poco::Pipe errPipe;
    Poco::ProcessHandle handle = Poco::Process::launch(program, arguments, ".", nullptr, &outPipe, &errPipe, env);
    Poco::PipeInputStream outStream(outPipe);
    Poco::PipeInputStream errStream(errPipe);
    Outcome run;
    Poco::StreamCopier::copyToString(outStream, run.out);
    Poco::StreamCopier::copyToString(errStream, run.err);
    // The wait comes last, after both streams have reached end of file.
    run.status = handle.wait();
    return run;
}

}  // namespace Toravex::Testing
