"""Project operations of the stand-in computer (used by computer.py --link
through computer_remote.py, which mixes `ProjectService` into the peer).

Options of computer.py:
  --projects MODE      how ProjectAdd, ProjectRemove and ProjectUpdate are met:
                         ignore  nothing is answered (the default)
                         answer  a ProjectResult each, in order: its project
                                 has the added name and path, or the named id
                         refuse  a ProjectResult with error_code "exists"
                         cut     nothing is answered; the link is cut at once
  --stray-project-result   sends a ProjectResult nobody asked for once linked
  --features-later A,B     sends RemoteFeatures with these words once linked

Lines it prints:
  PROJECTOP kind=<add|remove|update> name=<text>   an operation it received
  FEATURESSENT words=<A,B>                         its RemoteFeatures went out
"""


def add_arguments(ap):
    ap.add_argument("--projects", default="ignore",
                    choices=["ignore", "answer", "refuse", "cut"],
                    help="projects: how project operations are answered")
    ap.add_argument("--stray-project-result", action="store_true",
                    help="projects: send an unasked ProjectResult once linked")
    ap.add_argument("--features-later", metavar="WORDS",
                    help="send RemoteFeatures with these comma-separated words once linked")


class ProjectService:
    def run(self):
        if self.args.stray_project_result:
            result = self.pb.ProjectResult()
            result.project.id, result.project.name = "stray", "Stray"
            self.send(self.control(project_result=result))
        if self.args.features_later is not None:
            features = self.pb.RemoteFeatures()
            words = [w for w in self.args.features_later.split(",") if w]
            features.features.extend(words)
            self.send(self.control(remote_features=features))
            self.say("FEATURESSENT", "words=" + ",".join(words))
        super().run()

    def handle(self, env):
        body = env.WhichOneof("body")
        if env.stream == 0 and body in ("project_add", "project_remove", "project_update"):
            self.project_op(body[len("project_"):], getattr(env, body))
            return
        super().handle(env)

    def project_op(self, kind, op):
        name = op.name if kind != "remove" else ""
        self.say("PROJECTOP", "kind=" + kind, "name=" + name)
        mode = self.args.projects
        if mode == "cut":
            self.cut_link()
            return
        if mode == "ignore":
            return
        result = self.pb.ProjectResult()
        if mode == "refuse":
            result.error_code, result.error = "exists", "that folder is a project already"
        else:
            p = result.project
            if kind == "add":
                p.id, p.name, p.path = "p-" + op.name, op.name, op.path
            else:
                p.id, p.name = op.project_id, op.name or op.project_id
            p.device_id = "not this device's idea"
        self.send(self.control(project_result=result))
