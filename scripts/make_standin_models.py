#!/usr/bin/python3
"""Writes small stand-in ONNX graphs with the tensors of the analysis models.

The real weights are not part of the repository. Tests and benchmarks run these graphs instead:
same inputs and outputs as the shipped models, simple arithmetic whose results can be worked out
by hand.

    make_standin_models.py OUTPUT_FOLDER

OUTPUT_FOLDER receives the layout of data/models (clip/, insightface/models/buffalo_s_vornelix/),
"retouch/" (the retouch models), "variants/" with graphs that answer differently, "sparse/" (a whole layout whose detector fires only
on nearly saturated cells), and "broken/" with graphs that must be refused or
fail.

Detector: the score of a stride-32 anchor is high where the input's red channel is bright over
the whole 32 x 32 cell, stride 16 reads green and stride 8 blue; every anchor's box spans its cell
(distances 0, 0, 1, 1 strides) and its five landmarks sit at fixed places inside the cell.
Recogniser and image embedder: the channel means times a fixed matrix plus a bias.
Landmarks: fixed points; the left eye open (ratio 0.3), the right one closed.
Skin segmenter: face skin (class 3) where red exceeds blue by more than 0.12, else background.
Face parser: per pixel from its colour: lips (12) where red exceeds green clearly, eyes (4) where
dark, skin (1) where red exceeds blue, background otherwise.
Neural retouch: the 214 x 214 core of the tile, half of it replaced by its 5 x 5 average
("variants/retouch-identity/opt.onnx" gives the core unchanged).
"""
import math
import os
import sys

import numpy as np
import onnx
from onnx import TensorProto, helper, numpy_helper

OPSET = [helper.make_opsetid("", 13)]
IR_VERSION = 8

# Landmark offsets inside a cell, in strides: eye, eye, nose, mouth corner, mouth corner.
CELL_LANDMARKS = [0.3, 0.4, 0.7, 0.4, 0.5, 0.6, 0.35, 0.8, 0.65, 0.8]


def const(name, array):
    return numpy_helper.from_array(np.asarray(array), name)


def save(model, path):
    os.makedirs(os.path.dirname(path), exist_ok=True)
    onnx.checker.check_model(model)
    onnx.save(model, path)


def detector(size=640, shift=0.5):
    nodes, inits, outputs = [], [], []
    score_outs, box_outs, kps_outs = [], [], []
    for stride, channel in ((8, 2), (16, 1), (32, 0)):
        grid = size // stride
        n = 2 * grid * grid
        p = "s%d_" % stride
        nodes.append(helper.make_node("AveragePool", ["input.1"], [p + "pool"],
                                      kernel_shape=[stride, stride], strides=[stride, stride]))
        inits += [const(p + "start", np.array([channel], np.int64)),
                  const(p + "end", np.array([channel + 1], np.int64)),
                  const(p + "axis", np.array([1], np.int64)),
                  const(p + "gain", np.array(20.0, np.float32)),
                  const(p + "shift", np.array(shift, np.float32)),
                  const(p + "cells", np.array([grid * grid, 1], np.int64)),
                  const(p + "anchors", np.array([n, 1], np.int64)),
                  const(p + "box", np.array([[0, 0, 1, 1]], np.float32)),
                  const(p + "box_shape", np.array([n, 4], np.int64)),
                  const(p + "kps", np.array([CELL_LANDMARKS], np.float32)),
                  const(p + "kps_shape", np.array([n, 10], np.int64))]
        nodes += [
            helper.make_node("Slice", [p + "pool", p + "start", p + "end", p + "axis"], [p + "channel"]),
            helper.make_node("Sub", [p + "channel", p + "shift"], [p + "centred"]),
            helper.make_node("Mul", [p + "centred", p + "gain"], [p + "logit"]),
            helper.make_node("Sigmoid", [p + "logit"], [p + "cell_score"]),
            helper.make_node("Reshape", [p + "cell_score", p + "cells"], [p + "column"]),
            helper.make_node("Concat", [p + "column", p + "column"], [p + "pair"], axis=1),
            helper.make_node("Reshape", [p + "pair", p + "anchors"], ["score_%d" % stride]),
            helper.make_node("Expand", [p + "box", p + "box_shape"], ["bbox_%d" % stride]),
            helper.make_node("Expand", [p + "kps", p + "kps_shape"], ["kps_%d" % stride]),
        ]
        score_outs.append(helper.make_tensor_value_info("score_%d" % stride, TensorProto.FLOAT, [n, 1]))
        box_outs.append(helper.make_tensor_value_info("bbox_%d" % stride, TensorProto.FLOAT, [n, 4]))
        kps_outs.append(helper.make_tensor_value_info("kps_%d" % stride, TensorProto.FLOAT, [n, 10]))
    outputs = score_outs + box_outs + kps_outs
    graph = helper.make_graph(nodes, "detector",
                              [helper.make_tensor_value_info("input.1", TensorProto.FLOAT, [1, 3, size, size])],
                              outputs, inits)
    return helper.make_model(graph, opset_imports=OPSET, ir_version=IR_VERSION)


def mean_projection(name, input_name, output_name, input_shape, width, batch_dim, scale=1.0):
    """Channel means times a fixed [3, width] matrix plus a bias."""
    weights = np.array([[math.sin(0.37 * (j + 1) * (c + 1)) for j in range(width)] for c in range(3)],
                       np.float32) * scale
    bias = np.array([math.cos(0.11 * j) for j in range(width)], np.float32) * scale
    nodes = [helper.make_node("GlobalAveragePool", [input_name], ["means"]),
             helper.make_node("Flatten", ["means"], ["flat"], axis=1),
             helper.make_node("MatMul", ["flat", "weights"], ["projected"]),
             helper.make_node("Add", ["projected", "bias"], [output_name])]
    graph = helper.make_graph(nodes, name,
                              [helper.make_tensor_value_info(input_name, TensorProto.FLOAT, input_shape)],
                              [helper.make_tensor_value_info(output_name, TensorProto.FLOAT, [batch_dim, width])],
                              [const("weights", weights), const("bias", bias)])
    return helper.make_model(graph, opset_imports=OPSET, ir_version=IR_VERSION)


def landmark_points():
    points = np.zeros((106, 2), np.float32)
    # Left eye: corners 0.4 apart, lids 0.12 apart: ratio 0.3.
    points[35] = (-0.5, -0.2)
    points[42] = (-0.1, -0.2)
    for i in (40, 41):
        points[i] = (-0.3, -0.25)
    for i in (33, 36, 37, 39):
        points[i] = (-0.3, -0.13)
    # Right eye closed: every lid point on the corner axis.
    points[93] = (0.5, -0.2)
    points[89] = (0.1, -0.2)
    for i in (94, 95, 96, 87, 90, 91):
        points[i] = (0.3, -0.2)
    return points.reshape(1, 212)


def landmarks():
    nodes = [helper.make_node("ReduceMean", ["data"], ["mean"], keepdims=0),
             helper.make_node("Mul", ["mean", "zero"], ["nothing"]),
             helper.make_node("Add", ["points", "nothing"], ["fc1"])]
    graph = helper.make_graph(nodes, "landmarks",
                              [helper.make_tensor_value_info("data", TensorProto.FLOAT, [1, 3, 192, 192])],
                              [helper.make_tensor_value_info("fc1", TensorProto.FLOAT, [1, 212])],
                              [const("zero", np.array(0.0, np.float32)), const("points", landmark_points())])
    return helper.make_model(graph, opset_imports=OPSET, ir_version=IR_VERSION)


def landmarks_by_brightness():
    """The left eye opens with the crop's mean value: closed (ratio 0) at a mean of 54.4, ratio 0.5
    at 121.2 (a 32-pixel red block on grey 30, and on grey 150); the right eye stays closed."""
    points = landmark_points()
    lower = np.zeros((1, 212), np.float32)
    for i in (33, 36, 37, 39):
        points[0, 2 * i + 1] = -0.2
        lower[0, 2 * i + 1] = 0.4 * 0.5 / (121.2 - 54.4)
    for i in (40, 41):
        points[0, 2 * i + 1] = -0.2
    nodes = [helper.make_node("ReduceMean", ["data"], ["mean"], keepdims=0),
             helper.make_node("Sub", ["mean", "dark"], ["brightness"]),
             helper.make_node("Mul", ["lower", "brightness"], ["opening"]),
             helper.make_node("Add", ["points", "opening"], ["fc1"])]
    graph = helper.make_graph(nodes, "landmarks",
                              [helper.make_tensor_value_info("data", TensorProto.FLOAT, [1, 3, 192, 192])],
                              [helper.make_tensor_value_info("fc1", TensorProto.FLOAT, [1, 212])],
                              [const("dark", np.array(54.4, np.float32)), const("lower", lower),
                               const("points", points)])
    return helper.make_model(graph, opset_imports=OPSET, ir_version=IR_VERSION)


def fails_at_run():
    """Loads, but every run fails: the element count never divides by 11."""
    nodes = [helper.make_node("Reshape", ["pixel_values", "shape"], ["embeddings"])]
    graph = helper.make_graph(nodes, "fails",
                              [helper.make_tensor_value_info("pixel_values", TensorProto.FLOAT, ["n", 3, 224, 224])],
                              [helper.make_tensor_value_info("embeddings", TensorProto.FLOAT, [11, "m"])],
                              [const("shape", np.array([11, -1], np.int64))])
    return helper.make_model(graph, opset_imports=OPSET, ir_version=IR_VERSION)


def lama_like(count):
    """A chain of `count` attention products matrix x rank-5 tensor, and two look-alikes."""
    nodes, inits = [], []
    current = "x"
    for i in range(count):
        inits.append(const("m%d" % i, (np.eye(4) * (1.0 + 0.001 * i)).astype(np.float32)))
        out = "y%d" % i
        nodes.append(helper.make_node("MatMul", ["m%d" % i, current], [out],
                                      name="/blk%d/rttn/MatMul_%d" % (i, 2 + i % 4)))
        current = out
    inits.append(const("m_other", np.eye(4, dtype=np.float32) * 2))
    nodes.append(helper.make_node("MatMul", ["m_other", current], ["z1"], name="/tail/rttn/MatMul_7"))
    nodes.append(helper.make_node("MatMul", ["m_other", "z1"], ["out"], name="/tail/other/MatMul_2"))
    graph = helper.make_graph(nodes, "lama",
                              [helper.make_tensor_value_info("x", TensorProto.FLOAT, [1, 2, 3, 4, 5])],
                              [helper.make_tensor_value_info("out", TensorProto.FLOAT, [1, 2, 3, 4, 5])], inits)
    return helper.make_model(graph, opset_imports=OPSET, ir_version=IR_VERSION)


def segmenter():
    """Six classes, scores last; face skin where R - B > 0.12."""
    weights = np.zeros((3, 6), np.float32)
    weights[0, 3], weights[2, 3] = 1.0, -1.0
    bias = np.full(6, -1.0, np.float32)
    bias[0], bias[3] = 0.12, 0.0
    nodes = [helper.make_node("MatMul", ["input", "weights"], ["projected"]),
             helper.make_node("Add", ["projected", "bias"], ["segment"])]
    graph = helper.make_graph(nodes, "segmenter",
                              [helper.make_tensor_value_info("input", TensorProto.FLOAT, [1, 256, 256, 3])],
                              [helper.make_tensor_value_info("segment", TensorProto.FLOAT, [1, 256, 256, 6])],
                              [const("weights", weights), const("bias", bias)])
    return helper.make_model(graph, opset_imports=OPSET, ir_version=IR_VERSION)


def face_parser():
    """Nineteen labels from a 1 x 1 convolution of the normalised input; the rules are written on
    levels 0..1 and carried through the normalisation."""
    mean = np.array([0.485, 0.456, 0.406], np.float32)
    std = np.array([0.229, 0.224, 0.225], np.float32)
    raw = np.zeros((19, 3), np.float32)
    raw_bias = np.full(19, -5.0, np.float32)
    raw_bias[0] = 0.12                                  # background
    raw[1] = [1, 0, -1]                                 # skin: R - B
    raw_bias[1] = 0.0
    raw[12] = [2.5, -2.5, 0]                            # lips: 2.5 (R - G) - 0.5
    raw_bias[12] = -0.5
    raw[4] = [-1, -1, -1]                               # eyes: 0.6 - (R + G + B)
    raw_bias[4] = 0.6
    weights = (raw * std).reshape(19, 3, 1, 1)
    bias = raw_bias + raw @ mean
    nodes = [helper.make_node("Conv", ["input", "weights", "bias"], ["labels"])]
    graph = helper.make_graph(nodes, "face_parser",
                              [helper.make_tensor_value_info("input", TensorProto.FLOAT, [1, 3, 512, 512])],
                              [helper.make_tensor_value_info("labels", TensorProto.FLOAT, [1, 19, 512, 512])],
                              [const("weights", weights.astype(np.float32)), const("bias", bias.astype(np.float32))])
    return helper.make_model(graph, opset_imports=OPSET, ir_version=IR_VERSION)


def skin_retoucher(smoothing=0.5):
    """The tile's core, `smoothing` of it replaced by its 5 x 5 average."""
    inits = [const("starts", np.array([32, 32], np.int64)), const("ends", np.array([246, 246], np.int64)),
             const("pool_starts", np.array([30, 30], np.int64)), const("pool_ends", np.array([244, 244], np.int64)),
             const("axes", np.array([2, 3], np.int64)),
             const("keep", np.array(1.0 - smoothing, np.float32)), const("take", np.array(smoothing, np.float32))]
    nodes = [helper.make_node("Slice", ["input", "starts", "ends", "axes"], ["core"]),
             helper.make_node("AveragePool", ["input"], ["pooled"], kernel_shape=[5, 5], strides=[1, 1]),
             helper.make_node("Slice", ["pooled", "pool_starts", "pool_ends", "axes"], ["pooled_core"]),
             helper.make_node("Mul", ["core", "keep"], ["kept"]),
             helper.make_node("Mul", ["pooled_core", "take"], ["taken"]),
             helper.make_node("Add", ["kept", "taken"], ["output"])]
    graph = helper.make_graph(nodes, "retoucher",
                              [helper.make_tensor_value_info("input", TensorProto.FLOAT, [1, 3, 278, 278])],
                              [helper.make_tensor_value_info("output", TensorProto.FLOAT, [1, 3, 214, 214])], inits)
    return helper.make_model(graph, opset_imports=OPSET, ir_version=IR_VERSION)


def retouch_layout(root):
    folder = os.path.join(root, "retouch")
    save(segmenter(), os.path.join(folder, "selfie_multiclass_256x256.onnx"))
    save(face_parser(), os.path.join(folder, "face_parsing_resnet18.onnx"))
    save(skin_retoucher(), os.path.join(folder, "opt.onnx"))


def layout(root, detector_shift):
    faces = os.path.join(root, "insightface", "models", "buffalo_s_vornelix")
    save(detector(shift=detector_shift), os.path.join(faces, "det_500m.onnx"))
    save(mean_projection("recogniser", "input.1", "683", [1, 3, 112, 112], 512, 1),
         os.path.join(faces, "w600k_mbf.onnx"))
    save(landmarks(), os.path.join(faces, "2d106det.onnx"))
    save(mean_projection("embedder", "pixel_values", "embeddings", ["n", 3, 224, 224], 512, "n"),
         os.path.join(root, "clip", "patch32_v1.onnx"))


def main():
    root = sys.argv[1]
    layout(root, 0.5)
    # For benchmarks: a detector that fires only on nearly saturated cells, so a photo has a
    # handful of faces as in a real shoot instead of one per bright cell.
    layout(os.path.join(root, "sparse"), 0.97)
    retouch_layout(root)
    retouch_layout(os.path.join(root, "sparse"))
    save(skin_retoucher(0.0), os.path.join(root, "variants", "retouch-identity", "opt.onnx"))
    save(landmarks_by_brightness(), os.path.join(root, "variants", "2d106det_by_brightness.onnx"))
    broken = os.path.join(root, "broken")
    save(detector(320), os.path.join(broken, "det_320.onnx"))
    save(mean_projection("embedder", "pixel_values", "embeddings", ["n", 3, 224, 224], 512, "n", 0.0),
         os.path.join(broken, "clip_zero.onnx"))
    save(fails_at_run(), os.path.join(broken, "fails_at_run.onnx"))
    save(lama_like(144), os.path.join(broken, "lama_144.onnx"))
    save(lama_like(143), os.path.join(broken, "lama_143.onnx"))
    save(lama_like(145), os.path.join(broken, "lama_145.onnx"))


if __name__ == "__main__":
    main()
